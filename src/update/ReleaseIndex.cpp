/*
 * Encodes, decodes and builds the release index. writeReleaseIndex serializes the entries as
 * length-prefixed varint records and deflates them behind a 16-byte header. readReleaseIndex
 * reverses this through inflateBody, the bounds-checking Reader and readEntry, and refuses
 * anything past the header's limits. buildReleaseIndex walks a zip archive's entries, hashing each
 * one's content through hashEntry, and yields one chunk per entry. The file functions wrap these:
 * the write checks that the bytes read back unchanged, then replaces the target through a
 * temporary file, and the read caps the file size before parsing.
 */
#include "update/ReleaseIndex.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/File.h"
#include "update/Unzip.h"

namespace veltrano {

namespace {

// The first eight bytes of every index file; readReleaseIndex refuses bytes that do not start with
// them.
constexpr char kMagic[8] = {'V', 'E', 'L', 'T', 'R', 'I', 'D', 'X'};
constexpr size_t kHeaderSize = 16;  // magic, major, minor, body size
// The fixed part of a zip local file header, before its name and extra field. hashEntry reads
// exactly this many bytes, and readEntry refuses a stored header size below it.
constexpr size_t kLocalHeaderSize = 30;

// Little-endian base-128: seven bits per byte, with the high bit set on every byte but the last.
// For example, 300 becomes 0xAC 0x02, and values below 128 take one byte.
void putVarint(std::string* out, uint64_t v) {
    while (v >= 0x80) {
        out->push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<char>(v));
}

// Writes the low `bytes` bytes of v, least significant first. Higher bits are dropped, so callers
// pass values that fit.
void putLe(std::string* out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads the body front to back; every read is checked against what is left, and the first failure
// sticks, so callers test once per record.
class Reader {
public:
    explicit Reader(std::string_view bytes) : p_(bytes.data()), left_(bytes.size()) {}
    bool ok() const { return ok_; }
    size_t left() const { return left_; }

    // Decodes putVarint's format in at most ten bytes. On the tenth byte (shift 63) only the
    // lowest bit still fits in 64 bits. A larger byte, or one with its continuation bit set, fails
    // the reader instead of wrapping.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (!take(1)) return 0;
            const auto b = static_cast<uint8_t>(p_[-1]);
            if (shift == 63 && b > 1) break;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        ok_ = false;
        return 0;
    }
    // Returns an empty view on failure; callers check ok() rather than the view.
    std::string_view bytes(size_t n) {
        if (!take(n)) return {};
        return {p_ - n, n};
    }
    // Copies only on success, so a short read leaves the digest as it was.
    void digest(Sha256Digest* out) {
        std::string_view b = bytes(out->size());
        if (ok_) std::memcpy(out->data(), b.data(), out->size());
    }
    // A record of the given length: its own reader, and this one moves past it.
    Reader record() {
        const uint64_t n = varint();
        // The length is compared with what is left before it is cast to size_t, so an oversized
        // length cannot be narrowed into a plausible one.
        if (!ok_ || n > left_) {
            ok_ = false;
            // An empty reader: its first read fails, so a caller that tests only the sub-reader
            // still sees the failure.
            return Reader({});
        }
        Reader r(bytes(static_cast<size_t>(n)));
        return r;
    }

private:
    // Once the reader has failed, every later take fails too. This is what lets callers test ok()
    // only once per record.
    bool take(size_t n) {
        if (!ok_ || n > left_) {
            ok_ = false;
            return false;
        }
        p_ += n;
        left_ -= n;
        return true;
    }
    const char* p_;
    size_t left_;
    bool ok_ = true;
};

// Sets *problem when one is given and returns false, so error paths read as a single return.
bool fail(std::string* problem, const std::string& why) {
    if (problem) *problem = why;
    return false;
}

// a + b <= limit without wrapping.
bool fits(uint64_t a, uint64_t b, uint64_t limit) {
    // Checks b against limit - a only after checking a, so the sum is never formed and cannot
    // wrap. With a = 2^64-10 and b = 20 the check fails, although a + b would wrap to 9.
    return a <= limit && b <= limit - a;
}

// Inflates a zlib stream into *body. It requires exactly `expected` bytes, a clean stream end and
// no input left over.
bool inflateBody(std::string_view compressed, uint64_t expected, std::string* body, std::string* problem) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return fail(problem, "cannot start decompression");
    // Grows with what the stream really yields, never ahead of it to the declared size.
    body->clear();
    const size_t step = 1 << 16;
    int rc = Z_OK;
    size_t used = 0;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    while (rc != Z_STREAM_END) {
        // The output grows 64 KiB at a time, capped at expected + 1, since one byte past the
        // declared size is enough to show a mismatch. With expected 100000 the buffer goes to
        // 65536, then 100001. If that fills, the next pass breaks and the size check below fails.
        if (used == body->size()) {
            if (body->size() > expected) break;
            body->resize(std::min<uint64_t>(body->size() + step, expected + 1));
        }
        zs.next_out = reinterpret_cast<Bytef*>(body->data() + used);
        zs.avail_out = static_cast<uInt>(body->size() - used);
        rc = inflate(&zs, Z_NO_FLUSH);
        // used counts the bytes produced so far, taken from how much of the output window inflate
        // left unfilled.
        used = body->size() - zs.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END) break;
    }
    const bool ended = rc == Z_STREAM_END;
    const bool trailing = zs.avail_in != 0;
    inflateEnd(&zs);
    // A size mismatch is reported only when it is certain: the stream ended at another size, or it
    // produced more than declared. A stream that stopped short without ending falls through to the
    // damage message.
    if (used != expected && (ended || used > expected))
        return fail(problem, "the body's size differs from the size its header gives");
    if (!ended) return fail(problem, "the compressed body is damaged or cut short");
    if (trailing) return fail(problem, "bytes follow the compressed body");
    body->resize(used);
    return true;
}

// Decodes one entry record into *e and checks it against the archive size. Its chunk count is
// drawn from *chunkBudget, which all entries of an index share, so the total stays under
// kReleaseIndexMaxChunks.
bool readEntry(Reader r, uint64_t archiveSize, uint64_t* chunkBudget, ReleaseEntry* e, std::string* problem) {
    const uint64_t nameSize = r.varint();
    // Tested only while the reads have succeeded. After a failure nameSize is 0, and the ok()
    // check below reports a short record instead.
    if (r.ok() && (nameSize == 0 || nameSize > kReleaseIndexMaxNameSize))
        return fail(problem, "an entry name is empty or too long");
    e->name = std::string(r.bytes(static_cast<size_t>(nameSize)));
    e->size = r.varint();
    const uint64_t mode = r.varint();
    const uint64_t method = r.varint();
    e->localHeaderOffset = r.varint();
    const uint64_t headerSize = r.varint();
    e->compressedSize = r.varint();
    r.digest(&e->sha256);
    const uint64_t chunkCount = r.varint();
    if (!r.ok()) return fail(problem, "an entry record is cut short");
    if (mode > 0xffff || method > 0xffff)
        return fail(problem, "entry " + e->name + " has a bad mode or method");
    e->mode = static_cast<uint32_t>(mode);
    e->method = static_cast<uint16_t>(method);
    // Both the local header and the compressed data after it must end within the archive; fits
    // keeps each sum from wrapping.
    if (headerSize < kLocalHeaderSize || !fits(e->localHeaderOffset, headerSize, archiveSize) ||
        !fits(e->localHeaderOffset + headerSize, e->compressedSize, archiveSize))
        return fail(problem, "entry " + e->name + " lies outside the archive");
    e->dataOffset = e->localHeaderOffset + headerSize;
    e->chunks.clear();
    // A count of zero is how writeReleaseIndex stores the one chunk spanning the whole entry, and
    // the chunk is rebuilt here from the entry's own fields.
    if (chunkCount == 0) {
        e->chunks.push_back({0, e->size, e->dataOffset, e->compressedSize, e->sha256});
        return true;
    }
    // Each chunk takes at least 34 bytes, so the count is bounded by the record before anything
    // is reserved.
    if (chunkCount > *chunkBudget || chunkCount > r.left() / 34)
        return fail(problem, "entry " + e->name + " lists more chunks than it can hold");
    *chunkBudget -= chunkCount;
    e->chunks.reserve(static_cast<size_t>(chunkCount));
    uint64_t offset = 0, compressedOffset = 0;
    for (uint64_t i = 0; i < chunkCount; ++i) {
        ReleaseChunk c;
        c.size = r.varint();
        c.compressedSize = r.varint();
        r.digest(&c.sha256);
        if (!r.ok()) return fail(problem, "a chunk of entry " + e->name + " is cut short");
        // A chunk may have no uncompressed bytes but some compressed ones, or the reverse; only a
        // chunk with neither is refused.
        if (c.size == 0 && c.compressedSize == 0)
            return fail(problem, "entry " + e->name + " has an empty chunk");
        if (!fits(offset, c.size, e->size) || !fits(compressedOffset, c.compressedSize, e->compressedSize))
            return fail(problem, "the chunks of entry " + e->name + " run past it");
        c.offset = offset;
        // Chunk offsets are not stored but implied by order. The compressed offset is made
        // absolute in the archive by adding dataOffset.
        c.compressedOffset = e->dataOffset + compressedOffset;
        offset += c.size;
        compressedOffset += c.compressedSize;
        e->chunks.push_back(c);
    }
    // Together with the fits checks above, this makes the chunks contiguous, in order and exactly
    // covering the entry.
    if (offset != e->size || compressedOffset != e->compressedSize)
        return fail(problem, "the chunks of entry " + e->name + " do not cover it");
    return true;
}

// True when the chunks hold nothing beyond what readEntry rebuilds from a zero count. An entry
// with no chunks is also written as zero and reads back with one chunk. This is why
// writeReleaseIndexFile compares bytes, not structs.
bool implied(const ReleaseEntry& e) {
    return e.chunks.empty() ||
           (e.chunks.size() == 1 &&
            e.chunks[0] == ReleaseChunk{0, e.size, e.dataOffset, e.compressedSize, e.sha256});
}

}  // namespace

// The body is a head record (archive size, entry count) followed by one record per entry, each
// prefixed by its length in bytes.
std::string writeReleaseIndex(const ReleaseIndex& index) {
    std::string body, record;
    putVarint(&record, index.archiveSize);
    putVarint(&record, index.entries.size());
    putVarint(&body, record.size());
    body += record;
    for (const ReleaseEntry& e : index.entries) {
        record.clear();
        putVarint(&record, e.name.size());
        record += e.name;
        putVarint(&record, e.size);
        putVarint(&record, e.mode);
        putVarint(&record, e.method);
        putVarint(&record, e.localHeaderOffset);
        // Only the local header's size is stored; readEntry adds it back to localHeaderOffset to
        // recover dataOffset.
        putVarint(&record, e.dataOffset - e.localHeaderOffset);
        putVarint(&record, e.compressedSize);
        record.append(reinterpret_cast<const char*>(e.sha256.data()), e.sha256.size());
        if (implied(e)) {
            putVarint(&record, 0);
        } else {
            putVarint(&record, e.chunks.size());
            for (const ReleaseChunk& c : e.chunks) {
                putVarint(&record, c.size);
                putVarint(&record, c.compressedSize);
                record.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
            }
        }
        putVarint(&body, record.size());
        body += record;
    }
    // This limit also keeps the body size within the four header bytes it is written into.
    if (body.size() > kReleaseIndexMaxBodySize) return {};
    uLongf compressedSize = compressBound(static_cast<uLong>(body.size()));
    // Sized for the largest output compress2 can yield, then cut to what it actually wrote.
    std::string out(kHeaderSize + compressedSize, '\0');
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    std::string header;
    // After the magic come the major and minor version in two bytes each, then the uncompressed
    // body size in four, all little-endian.
    putLe(&header, kReleaseIndexMajor, 2);
    putLe(&header, kReleaseIndexMinor, 2);
    putLe(&header, body.size(), 4);
    std::memcpy(out.data() + sizeof kMagic, header.data(), header.size());
    // compress2 writes a zlib-wrapped stream, which is the form inflateInit in inflateBody
    // expects.
    if (compress2(reinterpret_cast<Bytef*>(out.data() + kHeaderSize), &compressedSize,
                  reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return {};
    out.resize(kHeaderSize + compressedSize);
    return out;
}

bool readReleaseIndex(std::string_view bytes, ReleaseIndex* out, std::string* problem) {
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return fail(problem, "not a release index");
    if (bytes.size() > kReleaseIndexMaxFileSize) return fail(problem, "the index is too large");
    // Reads n header bytes at `at` as a little-endian number. The minor version at offset 10 is
    // never read, so only the major must match.
    auto le = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
        return v;
    };
    const uint64_t major = le(8, 2);
    const uint64_t bodySize = le(12, 4);
    if (major != kReleaseIndexMajor)
        return fail(problem, "index format version " + std::to_string(major) +
                                 " is not supported (this reader knows " +
                                 std::to_string(kReleaseIndexMajor) + ")");
    if (bodySize > kReleaseIndexMaxBodySize) return fail(problem, "the index body is too large");
    std::string body;
    // The body size declared in the header bounds the inflated output.
    if (!inflateBody(bytes.substr(kHeaderSize), bodySize, &body, problem)) return false;

    Reader r(body);
    Reader head = r.record();
    out->archiveSize = head.varint();
    const uint64_t count = head.varint();
    // Both readers are tested. r fails when the head record's length runs past the body, and head
    // fails when the record is too short for its two numbers.
    if (!r.ok() || !head.ok()) return fail(problem, "the index header record is damaged");
    // A record takes at least 40 bytes: the count cannot outgrow the body.
    if (count > kReleaseIndexMaxEntries || count > r.left() / 40)
        return fail(problem, "the index lists more entries than it holds");
    // Entries are added as they are read: memory follows what the file really holds.
    out->entries.clear();
    uint64_t chunkBudget = kReleaseIndexMaxChunks;
    for (uint64_t i = 0; i < count; ++i) {
        // Each entry gets its own reader, so a short or damaged record cannot read into the next
        // one.
        Reader record = r.record();
        if (!r.ok()) return fail(problem, "the index ends inside its entries");
        ReleaseEntry e;
        if (!readEntry(record, out->archiveSize, &chunkBudget, &e, problem)) return false;
        out->entries.push_back(std::move(e));
    }
    // Later minor versions may add records after the entries; this reader has no use for them.
    return true;
}

namespace {

// The digest of one entry's uncompressed content, checked against its size and CRC.
bool hashEntry(const Archive& archive, const ArchiveEntry& entry, uint64_t* dataAt, Sha256Digest* digest,
               std::vector<char>* buffer, std::string* problem) {
    const std::string& name = entry.name;
    // Only stored (method 0) and deflated entries can be hashed.
    if (entry.method != 0 && entry.method != Z_DEFLATED)
        return fail(problem,
                    name + ": compression method " + std::to_string(entry.method) + " is not supported");
    // In the zip format, bit 0 of the general purpose flags marks an encrypted entry.
    if (entry.flags & 1) return fail(problem, name + " is encrypted");
    unsigned char local[kLocalHeaderSize];
    // The name and extra lengths at bytes 26 to 29 of the local header, little-endian, give where
    // the data begins. They are taken from the local header itself rather than the central
    // directory.
    if (!archive.readAt(local, sizeof local, entry.localHeaderOffset) || local[0] != 'P' || local[1] != 'K' ||
        local[2] != 3 || local[3] != 4)
        return fail(problem, name + ": no local header at its offset");
    *dataAt = entry.localHeaderOffset + kLocalHeaderSize + (local[26] | (local[27] << 8)) +
              (local[28] | (local[29] << 8));
    // The entry's data must end before the archive's central directory begins.
    if (!fits(*dataAt, entry.compressedSize, archive.directoryOffset()))
        return fail(problem, name + ": its data runs into the archive's directory");

    // One buffer, reused across all entries, holds 1 MiB of input followed by 1 MiB of output.
    const size_t piece = 1 << 20;
    buffer->resize(2 * piece);
    char* in = buffer->data();
    char* outBuf = buffer->data() + piece;
    Sha256 hash;
    if (!hash.init()) return fail(problem, "SHA-256 is not available");
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t produced = 0, at = *dataAt, left = entry.compressedSize;
    // Every uncompressed byte passes through here, feeding the CRC, the byte count and the digest
    // together.
    auto take = [&](const char* p, size_t n) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
        produced += n;
        return hash.update(p, n);
    };
    const bool deflated = entry.method == Z_DEFLATED;
    z_stream zs{};
    // Negative window bits tell zlib the data is raw deflate without a zlib header, as zip entries
    // store it.
    if (deflated && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail(problem, "cannot start decompression");
    // Calls inflateEnd on every return once inflation has started. For stored entries the pointer
    // is null, so nothing is called.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(deflated ? &zs : nullptr, inflateEnd);
    int rc = Z_OK;
    while (left > 0 && rc != Z_STREAM_END) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece));
        if (!archive.readAt(in, n, at)) return fail(problem, name + ": the archive is cut short");
        at += n;
        left -= n;
        if (!deflated) {
            if (!take(in, n)) return fail(problem, "SHA-256 failed");
            continue;
        }
        zs.next_in = reinterpret_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(n);
        // Inflates until an output window is no longer filled, so input that remains after one
        // full window is not lost.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(outBuf);
            zs.avail_out = static_cast<uInt>(piece);
            rc = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR with all input consumed only means more input is needed, which the outer
            // loop supplies.
            if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_in == 0))
                return fail(problem, name + ": its compressed data is damaged");
            if (!take(outBuf, piece - zs.avail_out)) return fail(problem, "SHA-256 failed");
            // A bomb whose directory understates its size ends here, not at the end of the disk.
            if (produced > entry.size) return fail(problem, name + ": holds more than its listed size");
        } while (zs.avail_out == 0 && rc != Z_STREAM_END);
    }
    // A stored entry leaves rc at Z_OK, so the stream-end test applies to deflated entries only.
    if (deflated && rc != Z_STREAM_END) return fail(problem, name + ": its compressed data is damaged");
    // Compares with the size and CRC from the archive's directory, so a damaged stored entry is
    // caught as well.
    if (produced != entry.size || crc != entry.crc)
        return fail(problem, name + ": its content does not match its size and CRC");
    if (!hash.final(digest)) return fail(problem, "SHA-256 failed");
    return true;
}

}  // namespace

bool buildReleaseIndex(const std::string& archivePath, ReleaseIndex* out, std::string* problem) {
    Archive archive;
    std::string why;
    if (!archive.open(archivePath, &why)) return fail(problem, archivePath + ": " + why);
    // The archive's own file size becomes archiveSize, against which readEntry later checks every
    // entry.
    out->archiveSize = archive.fileSize();
    out->entries.clear();
    out->entries.reserve(archive.entries().size());
    std::vector<char> buffer;
    for (const ArchiveEntry& a : archive.entries()) {
        ReleaseEntry e;
        e.name = a.name;
        e.size = a.size;
        e.mode = a.mode;
        e.method = a.method;
        e.localHeaderOffset = a.localHeaderOffset;
        e.compressedSize = a.compressedSize;
        if (e.name.size() > kReleaseIndexMaxNameSize || e.name.empty())
            return fail(problem, "an entry name is empty or too long");
        if (!hashEntry(archive, a, &e.dataOffset, &e.sha256, &buffer, problem)) return false;
        // hashEntry has just filled dataOffset from the local header, and the spanning chunk is
        // built from it.
        e.chunks.push_back({0, e.size, e.dataOffset, e.compressedSize, e.sha256});
        out->entries.push_back(std::move(e));
    }
    return true;
}

bool writeReleaseIndexFile(const std::string& path, const ReleaseIndex& index, std::string* problem) {
    const std::string bytes = writeReleaseIndex(index);
    if (bytes.empty()) return fail(problem, "the index is too large, or cannot be compressed");
    // Nothing is published that a launcher would refuse.
    ReleaseIndex back;
    std::string why;
    // Reading back and writing again must give the same bytes. Structs are not compared, since an
    // entry without chunks reads back with one.
    if (!readReleaseIndex(bytes, &back, &why) || writeReleaseIndex(back) != bytes)
        return fail(problem, "the index would not read back as written" + (why.empty() ? "" : ": " + why));
    const std::string tmp = path + ".tmp";
    // A temporary file left by an earlier failed write is removed before the new one is opened.
    deleteFile(tmp);
    FILE* f = openNewFile(tmp);
    if (!f) return fail(problem, "cannot write " + tmp + ": " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing can fail after a successful fwrite, so both results are checked before the rename.
    if (!closeWrittenFile(f) || !written) {
        deleteFile(tmp);
        return fail(problem, "cannot write " + tmp);
    }
    // The target is replaced only by a complete, closed file.
    if (!replaceFile(tmp, path)) {
        deleteFile(tmp);
        return fail(problem, "cannot rename " + tmp + " to " + path);
    }
    return true;
}

bool readReleaseIndexFile(const std::string& path, ReleaseIndex* out, std::string* problem) {
    FILE* f = openFile(path, "rb");
    if (!f) return fail(problem, "cannot open " + path + ": " + std::strerror(errno));
    PathInfo info;
    // The size is checked before anything is allocated, so an oversized file is never read into
    // memory.
    if (!openFileInfo(f, &info) || !info.regular || info.size > kReleaseIndexMaxFileSize) {
        std::fclose(f);
        return fail(problem, path + " is not a file of at most " + std::to_string(kReleaseIndexMaxFileSize) +
                                 " bytes");
    }
    std::string bytes(static_cast<size_t>(info.size), '\0');
    const bool read = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    if (!read) return fail(problem, "cannot read " + path);
    // On failure, the path is put in front of the reader's message.
    return readReleaseIndex(bytes, out, problem) || fail(problem, path + ": " + (problem ? *problem : ""));
}

}  // namespace veltrano
