/*
 * Extracts a zip archive into a folder. Archive reads the end record, the optional zip64 locator
 * and the central directory, either from the file or, while it is still downloading, from an
 * already fetched tail. extractArchive makes folder entries first on the calling thread, keeps
 * only the last entry of each repeated name, sorts files largest first and hands them to worker
 * threads from one shared task list; while bytes still arrive, a task is taken only once its byte
 * span is ready. Each file goes through extractEntry: its local header is read, its data inflated
 * whole or streamed, and it is checked against the CRC and, when given, a SHA-256, before
 * permissions and close. Large entries with a chunk list in the release index become ChunkedFile
 * groups that any worker writes in place; the last group closes the file, and files left
 * unfinished are deleted after the workers join.
 */
#include "update/Unzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "config/Log.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "update/Inflate.h"
#include "util/Encoding.h"

namespace veltrano {

namespace {

// A 32-bit size or offset with this value means the real value is in the entry's zip64 extra
// field.
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr int kCrcError = -105;    // the zip reader's code for a checksum mismatch
constexpr int kBadArchive = -103;  // and for a damaged record
// The end of central directory record is 22 bytes before its comment; a comment can be at most
// 0xffff bytes because its length field is 16 bits.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxComment = 0xffff;

// Little-endian reads from raw record bytes; for example the bytes 0x34 0x12 give 0x1234.
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// The low half comes from p, the high half from p + 4.
uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// A zero-size write succeeds without calling fwrite; any other write succeeds only when fwrite
// takes every byte.
bool writeAll(FILE* out, const char* p, size_t size) {
    return size == 0 || std::fwrite(p, 1, size, out) == size;
}

// A file system out of blocks or inodes: the archive is not to blame.
void noteNoSpace(int err, std::atomic<bool>* noSpace) {
    bool full = err == ENOSPC;
#ifdef EDQUOT
    full = full || err == EDQUOT;
#endif
    // The flag is only ever set here and never cleared, so one full disk on any worker marks the
    // whole run.
    if (full && noSpace != nullptr) noSpace->store(true, std::memory_order_relaxed);
}

// Creates root + every prefix of name up to each "/" from the left.
bool createPrefixes(const std::string& root, const std::string& name, std::atomic<bool>* noSpace = nullptr) {
    bool ok = true;
    // For "a/b/c.txt" this makes root + "a" and then root + "a/b"; the last segment has no slash
    // after it and is left to the caller. A folder name such as "a/b/" makes both of its levels.
    for (size_t pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos + 1)) {
        // A slash at position 0 would give an empty prefix, which is root itself.
        if (pos == 0) continue;
        std::string dir = root + name.substr(0, pos);
        // Made here, or already a real directory: never a link leading out of root.
        if (!createDirectoryNoFollow(dir)) {
            // errno is passed on before writeLog runs, so the log call cannot change the value
            // that is examined.
            noteNoSpace(errno, noSpace);
            writeLog("can not create directory %s: %s", dir.c_str(), std::strerror(errno));
            ok = false;
            // Stops at the first failure, because deeper folders cannot be made under a missing
            // one.
            break;
        }
    }
    return ok;
}

// Fills in the zip64 extended values for the fields the record marks as too large.
void applyZip64(const unsigned char* extra, size_t size, uint32_t rawSize, uint32_t rawCompressed,
                uint32_t rawOffset, ArchiveEntry* e) {
    size_t at = 0;
    // Walks the extra field's records, each a 16-bit id and a 16-bit length followed by that many
    // bytes.
    while (at + 4 <= size) {
        uint16_t id = le16(extra + at);
        uint16_t length = le16(extra + at + 2);
        const unsigned char* field = extra + at + 4;
        // A record that claims more bytes than remain ends the walk, and the 32-bit values stay as
        // they are.
        if (at + 4 + length > size) return;
        // Id 0x0001 holds 8-byte values only for the fields set to 0xffffffff, in the order size,
        // compressed size, offset. So `used` advances only past fields that are present: if only
        // the offset is marked, it is the first 8 bytes.
        if (id == 0x0001) {
            size_t used = 0;
            if (rawSize == kMax32 && used + 8 <= length) e->size = le64(field + used), used += 8;
            if (rawCompressed == kMax32 && used + 8 <= length)
                e->compressedSize = le64(field + used), used += 8;
            if (rawOffset == kMax32 && used + 8 <= length) e->localHeaderOffset = le64(field + used);
            // Only the first zip64 record is used.
            return;
        }
        at += 4 + length;
    }
}

// A link target longer than this is no path any system resolves.
constexpr uint64_t kMaxLinkTarget = 4095;
// Positive, so it cannot be mistaken for success (0), for zlib's negative codes, or for kCrcError
// and kBadArchive.
constexpr int kSinkFailed = 1;

// Streams an entry's data, from dataAt on, through sink(bytes, n). 0 when all of it came with the
// recorded size and checksum; kSinkFailed when sink refused (it says why); else the zip reader's
// negative code.
template <typename Sink>
int streamEntry(const Archive& archive, const ArchiveEntry& entry, uint64_t dataAt, std::vector<char>* buffer,
                const Sink& sink) {
    // The buffer is split into two halves of kUnzipCopyBufferSize each: compressed input first,
    // then inflated output.
    buffer->resize(2 * kUnzipCopyBufferSize);
    char* in = buffer->data();
    char* outBuf = buffer->data() + kUnzipCopyBufferSize;
    uint32_t crc = 0;
    uint64_t written = 0;
    uint64_t left = entry.compressedSize;
    z_stream zs{};
    const bool deflated = entry.method == Z_DEFLATED;
    // Negative window bits select raw deflate with no zlib header, which is how zip stores the
    // data.
    if (deflated && inflateInit2(&zs, -MAX_WBITS) != Z_OK) return kBadArchive;
    int zrc = Z_OK;
    // The loop continues while compressed bytes remain to be read or, for deflate, while inflate
    // still holds unread input before the stream's end.
    while (left > 0 || (deflated && zrc != Z_STREAM_END && zs.avail_in > 0)) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, kUnzipCopyBufferSize));
        if (chunk > 0 && !archive.readAt(in, chunk, dataAt)) {
            if (deflated) inflateEnd(&zs);
            return kBadArchive;
        }
        dataAt += chunk;
        left -= chunk;
        // Stored data goes straight to the sink, and the CRC is taken over exactly those bytes.
        if (!deflated) {
            crc = contentCrc32(crc, in, chunk);
            if (!sink(in, chunk)) return kSinkFailed;
            written += chunk;
            continue;
        }
        zs.next_in = reinterpret_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(chunk);
        // Drains inflate's output one buffer at a time; a buffer left with room means inflate has
        // used all its input or reached the stream's end.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(outBuf);
            zs.avail_out = static_cast<uInt>(kUnzipCopyBufferSize);
            zrc = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR with no input left only means inflate needs the next chunk, so it is not
            // treated as damage.
            if (zrc != Z_OK && zrc != Z_STREAM_END && !(zrc == Z_BUF_ERROR && zs.avail_in == 0)) {
                inflateEnd(&zs);
                // zlib's negative codes pass through unchanged; a positive one such as Z_NEED_DICT
                // becomes kBadArchive.
                return zrc < 0 ? zrc : kBadArchive;
            }
            const size_t produced = kUnzipCopyBufferSize - zs.avail_out;
            crc = contentCrc32(crc, outBuf, produced);
            if (!sink(outBuf, produced)) {
                inflateEnd(&zs);
                return kSinkFailed;
            }
            written += produced;
        } while (zs.avail_out == 0 && zrc != Z_STREAM_END);
        // Any compressed bytes after the end of the stream are not read.
        if (zrc == Z_STREAM_END) break;
    }
    if (deflated) {
        inflateEnd(&zs);
        // The compressed data ran out before the deflate stream ended.
        if (zrc != Z_STREAM_END) return Z_DATA_ERROR;
    }
    // A damaged stored entry reads fine; only its checksum tells.
    if (written != entry.size || crc != entry.crc) return kCrcError;
    return 0;
}

// Whether an entry inflates in one call: then it is read once and written once.
bool fitsOneBuffer(const ArchiveEntry& entry) {
    return entry.compressedSize <= kUnzipWholeBufferBound && entry.size <= kUnzipWholeBufferBound;
}

// streamEntry for an entry that fits one buffer: the whole content goes to sink at once.
template <typename Sink>
int inflateWhole(const Archive& archive, const ArchiveEntry& entry, uint64_t dataAt,
                 std::vector<char>* buffer, const Sink& sink) {
    // The buffer is laid out as input, then a gap of kInflatePadding bytes, then output of exactly
    // entry.size bytes. The gap is room that inflateChunkPadded may use past the compressed bytes.
    const size_t inSize = static_cast<size_t>(entry.compressedSize);
    const size_t outSize = static_cast<size_t>(entry.size);
    buffer->resize(inSize + kInflatePadding + outSize);
    uint8_t* in = reinterpret_cast<uint8_t*>(buffer->data());
    uint8_t* out = in + inSize + kInflatePadding;
    // An empty entry reads nothing at all.
    if (inSize > 0 && !archive.readAt(in, inSize, dataAt)) return kBadArchive;
    std::string why;
    // The reason in why is dropped here; every inflate failure is reported as Z_DATA_ERROR.
    if (!inflateChunkPadded(entry.method, in, inSize, out, outSize, &why)) return Z_DATA_ERROR;
    // The CRC is checked before the sink sees anything, so on this path a damaged entry writes no
    // bytes.
    if (contentCrc32(0, out, outSize) != entry.crc) return kCrcError;
    return sink(reinterpret_cast<const char*>(out), outSize) ? 0 : kSinkFailed;
}

// Makes a link entry: its data is the target, which must stay inside root.
bool extractLink(const Archive& archive, const ArchiveEntry& entry, const std::string& root, uint64_t dataAt,
                 std::vector<char>* buffer) {
    const std::string& name = entry.name;
    const std::string finalPath = root + name;
    std::string target;
    // A recorded size over the limit is refused before any read. The sink also caps the bytes as
    // they actually arrive, because inflated output can exceed what the record claims.
    const int code = entry.size > kMaxLinkTarget
                         ? kSinkFailed
                         : streamEntry(archive, entry, dataAt, buffer, [&](const char* p, size_t n) {
                               if (target.size() + n > kMaxLinkTarget) return false;
                               target.append(p, n);
                               return true;
                           });
    // Both the size refusal and the sink's cap arrive here as kSinkFailed, so both are logged as a
    // target that is too long.
    if (code == kSinkFailed) {
        writeLog("refusing link %s: its target is longer than %u bytes", name.c_str(),
                 static_cast<unsigned>(kMaxLinkTarget));
        return false;
    }
    if (code != 0) {
        writeLog("can not read zip file %s, error code is %d", name.c_str(), code);
        return false;
    }
    // The target is checked against the depth of the link's own folder before any folder or link
    // is made.
    if (const char* why = unsafeLinkTargetReason(name, target)) {
        writeLog("refusing link %s -> %s: %s", name.c_str(), escapeControls(target).c_str(), why);
        return false;
    }
    if (!createPrefixes(root, name)) {
        writeLog("can not create link %s: its folder could not be made", finalPath.c_str());
        return false;
    }
    // A file of the same name from an earlier entry is replaced; a link is never followed.
    PathInfo existing;
    // Only a regular file is deleted; a folder or a link already at that path is left in place.
    if (pathInfo(finalPath, &existing, false) && existing.regular && !existing.link) deleteFile(finalPath);
    if (!createSymbolicLink(target, finalPath)) {
        writeLog("can not create link %s -> %s: %s", finalPath.c_str(), target.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// A name passes only if it is shorter than kUnzipNameBufferSize and unsafeEntryNameReason finds
// nothing. With logRefusal false the answer is the same, just not logged.
bool acceptableName(const std::string& name, bool logRefusal = true) {
    if (!logRefusal) return name.size() < kUnzipNameBufferSize && unsafeEntryNameReason(name) == nullptr;
    if (name.size() >= kUnzipNameBufferSize) {
        // Only the first 100 bytes of an overlong name go into the log.
        writeLog("refusing entry %s...: name longer than %u bytes", name.substr(0, 100).c_str(),
                 static_cast<unsigned>(kUnzipNameBufferSize - 1));
        return false;
    }
    if (const char* why = unsafeEntryNameReason(name)) {
        writeLog("refusing entry %s: %s", escapeControls(name).c_str(), why);
        return false;
    }
    return true;
}

// A large file whose chunks are inflated by any worker, a group at a time, each group written where
// it belongs in the file, which is made at its full size by whichever group comes first.
struct ChunkedFile {
    // Index of the entry in archive.entries().
    uint32_t entry = 0;
    // Points into expected->chunks, which must outlive the extraction.
    const std::vector<ReleaseChunk>* chunks = nullptr;
    // For example, group starts {0, 2, 4} over 5 chunks are stored as {0, 2, 4, 5}, so group g
    // spans groupStart[g] up to groupStart[g + 1].
    std::vector<size_t> groupStart;  // first chunk of each group, then chunks->size()
    std::string path;
    std::mutex mutex;  // guards making the file
    // Set once the file exists on disk, so the final cleanup knows there is something to delete.
    bool opened = false;
    // Set under mutex when opening fails, so later groups give up without trying again.
    bool broken = false;
    PositionalFile file;
    // Counts the groups still to be written; the worker that takes it from 1 to 0 closes the file.
    std::atomic<size_t> groupsLeft{0};
    bool kept = false;  // every group written and the file closed
};

// Whether a chunk list describes the entry exactly, in chunks that each inflate in one call, and
// the entry is worth cutting into groups.
bool splittable(const ArchiveEntry& e, const std::vector<ReleaseChunk>& chunks) {
    // Links, encrypted entries (flag bit 0) and methods other than stored or deflate are never
    // split.
    if (e.link || (e.flags & 1) || (e.method != 0 && e.method != Z_DEFLATED)) return false;
    // Splitting only pays off with at least two groups' worth of data and at least two chunks.
    if (e.size < 2 * kUnzipChunkGroupSize || chunks.size() < 2) return false;
    const uint64_t dataAt = chunks.front().compressedOffset;
    // The data cannot start inside the 30-byte fixed local header.
    if (dataAt < e.localHeaderOffset + 30) return false;
    uint64_t offset = 0, compressed = 0;
    for (const ReleaseChunk& c : chunks) {
        // The chunks must lie back to back in both streams, starting at 0 and at dataAt. For
        // example, sizes 100 and 100 with compressed sizes 40 and 50 need offsets 0 and 100,
        // compressed offsets D and D + 40, and entry totals of 200 and 90.
        if (c.offset != offset || c.compressedOffset != dataAt + compressed ||
            c.size > kUnzipWholeBufferBound || c.compressedSize > kUnzipWholeBufferBound)
            return false;
        offset += c.size;
        compressed += c.compressedSize;
    }
    return offset == e.size && compressed == e.compressedSize;
}

// Groups are formed greedily: each starts at a chunk and takes chunks until it holds at least
// kUnzipChunkGroupSize uncompressed bytes. With a group size of 8 and five chunks of 5, groups
// start at 0, 2 and 4, and the last group may be smaller.
void cutIntoGroups(ChunkedFile* f) {
    const std::vector<ReleaseChunk>& chunks = *f->chunks;
    uint64_t inGroup = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
        if (inGroup == 0) f->groupStart.push_back(k);
        inGroup += chunks[k].size;
        if (inGroup >= kUnzipChunkGroupSize) inGroup = 0;
    }
    // groupsLeft is set before the end marker is pushed, so it counts groups and not the marker.
    f->groupsLeft.store(f->groupStart.size());
    f->groupStart.push_back(chunks.size());
}

// Makes the file at its full size, once its local header agrees with the chunk list. Under f->mutex.
bool openChunkedFile(const Archive& archive, ChunkedFile* f, const std::string& root,
                     std::atomic<bool>* noSpace, ExpectedContent* expected) {
    const ArchiveEntry& entry = archive.entries()[f->entry];
    const std::string& name = entry.name;
    unsigned char local[30];
    // 0x04034b50 is the local file header signature.
    if (!archive.readAt(local, sizeof local, entry.localHeaderOffset) || le32(local) != 0x04034b50) {
        writeLog("can not open file %s", name.c_str());
        return false;
    }
    // The data starts after the 30 fixed bytes plus the local name and extra lengths, which may
    // differ from the central directory's.
    const uint64_t dataAt = entry.localHeaderOffset + 30 + le16(local + 26) + le16(local + 28);
    // An offset that differs from the index counts as a content mismatch and sets
    // expected->mismatch, unlike a failed read.
    if (dataAt != f->chunks->front().compressedOffset) {
        writeLog("can not extract %s: its data is not where the release index has it", name.c_str());
        expected->mismatch.store(true);
        return false;
    }
    if (!createPrefixes(root, name, noSpace)) {
        writeLog("can not open destination file %s: its folder could not be made", f->path.c_str());
        return false;
    }
    // A file of the same name from an earlier entry is replaced; a link is never followed.
    PathInfo existing;
    if (pathInfo(f->path, &existing, false) && existing.regular && !existing.link) deleteFile(f->path);
    // openNewFile only creates the file here; the stream is closed at once, and the positional
    // handle below does the writing.
    FILE* made = openNewFile(f->path);
    if (!made) {
        noteNoSpace(errno, noSpace);
        writeLog("can not open destination file %s: %s", f->path.c_str(), std::strerror(errno));
        return false;
    }
    std::fclose(made);
    // From here on the file is removed at the end unless every group made it.
    f->opened = true;
    // opened is already set, so a failure here still leads to the file being removed in
    // extractArchive's cleanup.
    if (!f->file.open(f->path, false) || !f->file.reset(entry.size)) {
        noteNoSpace(errno, noSpace);
        writeLog("can not write destination file %s, error:%s", f->path.c_str(), f->file.error().c_str());
        return false;
    }
    return true;
}

// Inflates group g of the file, checks every chunk against its digest and writes the group in place;
// the last group to finish closes the file (*finished). False with a log line on any failure.
bool extractChunkGroup(const Archive& archive, ChunkedFile* f, size_t g, const std::string& root,
                       std::vector<char>* scratch, std::atomic<bool>* noSpace, ExpectedContent* expected,
                       bool* finished) {
    *finished = false;
    {
        // The mutex is held only while opening; reading, inflating and writing happen outside it,
        // so groups of one file run in parallel.
        std::lock_guard<std::mutex> lock(f->mutex);
        if (f->broken) return false;
        // Whichever group gets here first opens the file; the groups after it find it already
        // open.
        if (!f->file.isOpen() && !openChunkedFile(archive, f, root, noSpace, expected)) {
            f->broken = true;
            return false;
        }
    }
    const ArchiveEntry& entry = archive.entries()[f->entry];
    const std::string& name = entry.name;
    const std::vector<ReleaseChunk>& chunks = *f->chunks;
    const ReleaseChunk& first = chunks[f->groupStart[g]];
    const ReleaseChunk& last = chunks[f->groupStart[g + 1] - 1];
    // A group's compressed bytes are one contiguous span, from its first chunk's start to its last
    // chunk's end, because splittable checked that the chunks lie back to back.
    const size_t inSize =
        static_cast<size_t>(last.compressedOffset + last.compressedSize - first.compressedOffset);
    const size_t outSize = static_cast<size_t>(last.offset + last.size - first.offset);
    scratch->resize(inSize + kInflatePadding + outSize);
    uint8_t* in = reinterpret_cast<uint8_t*>(scratch->data());
    uint8_t* out = in + inSize + kInflatePadding;
    // The whole group's compressed bytes come in with one read.
    if (!archive.readAt(in, inSize, first.compressedOffset)) {
        writeLog("can not read zip file %s, error code is %d", name.c_str(), kBadArchive);
        return false;
    }
    for (size_t k = f->groupStart[g]; k < f->groupStart[g + 1]; ++k) {
        const ReleaseChunk& c = chunks[k];
        uint8_t* at = in + (c.compressedOffset - first.compressedOffset);
        // The inflater may write its padding over the next chunk's first bytes.
        uint8_t next[kInflatePadding];
        // For the group's last chunk, these bytes are the start of the padding gap, so the copy
        // stays inside the buffer.
        std::memcpy(next, at + c.compressedSize, kInflatePadding);
        std::string why;
        uint8_t* content = out + (c.offset - first.offset);
        const bool inflated = inflateChunkPadded(entry.method, at, static_cast<size_t>(c.compressedSize),
                                                 content, static_cast<size_t>(c.size), &why);
        std::memcpy(at + c.compressedSize, next, kInflatePadding);
        Sha256Digest got{};
        // A chunk that fails to inflate and a chunk with a wrong digest both set
        // expected->mismatch and stop this group.
        if (!inflated) {
            writeLog("extracted %s does not match the release index: its chunk at %llu: %s", name.c_str(),
                     static_cast<unsigned long long>(c.offset), why.c_str());
        } else if (!sha256Of(std::string_view(reinterpret_cast<const char*>(content), c.size), &got) ||
                   got != c.sha256) {
            writeLog(
                "extracted %s does not match its SHA-256 in the release index: its chunk at %llu differs",
                name.c_str(), static_cast<unsigned long long>(c.offset));
        } else {
            continue;
        }
        expected->mismatch.store(true);
        return false;
    }
    // Each group writes its own range starting at first.offset; groups of one file never overlap.
    if (!f->file.writeAt(out, outSize, first.offset)) {
        // errno is saved before noteNoSpace and writeLog can change it.
        const int error = errno;
        noteNoSpace(error, noSpace);
        writeLog("can not write destination file %s, error:%s", f->path.c_str(), std::strerror(error));
        return false;
    }
    // fetch_sub returns the value before the decrement, so 1 means this worker wrote the last
    // group.
    if (f->groupsLeft.fetch_sub(1) != 1) return true;
    f->file.close();
    // Reopened as a stream for what the system does to a written file: permissions, writing out.
    FILE* written = openFile(f->path, "r+b");
    // The executable bit survives; group and others never get write access.
    if (written != nullptr && entry.mode != 0) setOpenFilePermissions(written, (entry.mode & 0755) | 0600);
    if (written == nullptr || !closeWrittenFile(written)) {
        noteNoSpace(errno, noSpace);
        writeLog("can not write destination file %s, error:%s", f->path.c_str(), std::strerror(errno));
        return false;
    }
    // kept spares the file from the cleanup in extractArchive.
    f->kept = true;
    *finished = true;
    return true;
}
}  // namespace

Archive::~Archive() = default;

bool Archive::open(const std::string& path, std::string* problem) {
    if (!file_.openForReading(path)) {
        *problem = file_.error() == "not a file" ? file_.error() : "cannot open: " + file_.error();
        return false;
    }
    // fileSize_ bounds every offset checked in readDirectory.
    if (!file_.size(&fileSize_)) {
        *problem = "cannot open: " + file_.error();
        return false;
    }
    return readDirectory(problem);
}

// fileSize is the archive's final size, given by the caller, not the size of the file on disk so
// far. tail holds the archive's last tail.size() bytes, which are already fetched.
bool Archive::openArriving(const std::string& path, uint64_t fileSize, const std::string& tail,
                           std::string* problem) {
    if (!file_.openForReading(path)) {
        *problem = "cannot open: " + file_.error();
        return false;
    }
    if (tail.size() > fileSize) {
        *problem = "the fetched end is longer than the archive";
        return false;
    }
    fileSize_ = fileSize;
    // tail_ points to the caller's string only while readDirectory runs and is cleared afterwards,
    // so later reads go to the file.
    tail_ = &tail;
    const bool ok = readDirectory(problem);
    tail_ = nullptr;
    return ok;
}

// With a tail set, only bytes inside it are served. For example, with fileSize 1000 and a tail of
// 200, tailStart is 800 and a 20-byte read at 790 fails.
bool Archive::readDirectoryBytes(void* out, size_t size, uint64_t offset) const {
    if (tail_ == nullptr) return readAt(out, size, offset);
    const uint64_t tailStart = fileSize_ - tail_->size();
    // The size is compared with fileSize_ - offset, so offset + size is never computed and cannot
    // wrap.
    if (offset < tailStart || size > fileSize_ - offset) return false;
    std::memcpy(out, tail_->data() + (offset - tailStart), size);
    return true;
}

// A short read counts as failure, just like a negative result.
bool Archive::readAt(void* out, size_t size, uint64_t offset) const {
    const long long got = file_.readAt(out, size, offset);
    return got >= 0 && static_cast<uint64_t>(got) == size;
}

bool Archive::readDirectory(std::string* problem) {
    if (fileSize_ < kEndRecordSize) {
        *problem = "too short for an archive";
        return false;
    }
    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    uint64_t searched = std::min<uint64_t>(fileSize_, kEndRecordSize + kMaxComment);
    // With a tail, the search covers only what has been fetched.
    if (tail_ != nullptr) searched = std::min<uint64_t>(searched, tail_->size());
    const size_t tail = static_cast<size_t>(searched);
    if (tail < kEndRecordSize) {
        *problem = "the fetched end is too short";
        return false;
    }
    std::vector<unsigned char> end(tail);
    const uint64_t tailStart = fileSize_ - tail;
    if (!readDirectoryBytes(end.data(), tail, tailStart)) {
        *problem = "cannot read the end of the archive";
        return false;
    }
    size_t eocd = std::string::npos;
    // Scans backwards from the last position where a full 22-byte record fits, so the signature
    // nearest the end wins. With a tail of exactly 22 bytes, only i = 0 is tried.
    for (size_t i = tail - kEndRecordSize + 1; i-- > 0;) {
        // "PK" followed by 5 and 6 is the end of central directory signature.
        if (end[i] == 'P' && end[i + 1] == 'K' && end[i + 2] == 5 && end[i + 3] == 6) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) {
        *problem = "no end of central directory record";
        return false;
    }
    // These are the 16-bit total entry count, the 32-bit directory size and the 32-bit directory
    // offset.
    uint64_t count = le16(&end[eocd + 10]);
    uint64_t cdSize = le32(&end[eocd + 12]);
    uint64_t cdOffset = le32(&end[eocd + 16]);
    const uint64_t eocdAt = tailStart + eocd;
    // A zip64 locator is 20 bytes placed directly before the end record, with signature
    // 0x07064b50; its bytes 8 to 15 give the offset of the zip64 end record.
    if (eocdAt >= 20) {
        unsigned char locator[20];
        if (readDirectoryBytes(locator, sizeof locator, eocdAt - 20) && le32(locator) == 0x07064b50) {
            unsigned char record[56];
            const uint64_t at = le64(locator + 8);
            // If a locator is found but its record is damaged, the archive is refused rather than
            // read with the 32-bit values.
            if (!readDirectoryBytes(record, sizeof record, at) || le32(record) != 0x06064b50) {
                *problem = "damaged zip64 end record";
                return false;
            }
            // The zip64 record's 64-bit count, size and offset replace the shorter ones.
            count = le64(record + 32);
            cdSize = le64(record + 40);
            cdOffset = le64(record + 48);
        }
    }
    // Each central record is at least 46 bytes, so a 460-byte directory allows at most 10 entries.
    // An empty directory lets a count of 1 through, and the record loop then rejects it.
    if (cdOffset > fileSize_ || cdSize > fileSize_ - cdOffset || count > cdSize / 46 + (cdSize == 0)) {
        *problem = "central directory outside the archive";
        return false;
    }
    // After the bounds check, this allocation is at most the archive's size.
    std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
    if (cdSize > 0 && !readDirectoryBytes(cd.data(), cd.size(), cdOffset)) {
        *problem = tail_ != nullptr ? "the central directory starts before the fetched end"
                                    : "cannot read the central directory";
        return false;
    }
    // directoryOffset_ ends the byte span of the last entry in extractArchive.
    directoryOffset_ = cdOffset;
    entries_.clear();
    entries_.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // 0x02014b50 is the central file header signature.
        if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50) {
            *problem = "damaged central directory record " + std::to_string(i);
            return false;
        }
        const unsigned char* r = &cd[at];
        const size_t nameLength = le16(r + 28), extraLength = le16(r + 30), commentLength = le16(r + 32);
        if (at + 46 + nameLength + extraLength + commentLength > cd.size()) {
            *problem = "damaged central directory record " + std::to_string(i);
            return false;
        }
        ArchiveEntry e;
        e.flags = le16(r + 8);
        e.method = le16(r + 10);
        e.crc = le32(r + 16);
        // The raw 32-bit values are kept so applyZip64 can tell which fields are marked with
        // 0xffffffff.
        const uint32_t rawCompressed = le32(r + 20), rawSize = le32(r + 24), rawOffset = le32(r + 42);
        e.compressedSize = rawCompressed;
        e.size = rawSize;
        e.localHeaderOffset = rawOffset;
        // A high byte of 3 in "version made by" means Unix; then the upper 16 bits of the external
        // attributes are a Unix mode. Entries from other systems keep mode 0, and their
        // permissions are left untouched.
        if ((le16(r + 4) >> 8) == 3) {
            const uint32_t unixMode = le32(r + 38) >> 16;
            e.mode = unixMode & 0777;
            e.link = (unixMode & 0170000) == 0120000;
        }
        e.name.assign(reinterpret_cast<const char*>(r + 46), nameLength);
        applyZip64(r + 46 + nameLength, extraLength, rawSize, rawCompressed, rawOffset, &e);
        entries_.push_back(std::move(e));
        at += 46 + nameLength + extraLength + commentLength;
    }
    return true;
}

// The total includes folder entries and repeated names, which are also reported, so progress can
// reach it.
uint64_t Archive::uncompressedTotal() const {
    uint64_t total = 0;
    for (const auto& e : entries_) total += e.size;
    return total;
}

// Returns a reason for refusing a name, or nullptr when none of the checks matches.
const char* unsafeEntryNameReason(const std::string& name) {
    if (name.empty()) return "empty name";
    // The name comes from raw bytes with an explicit length, so it can contain NUL.
    if (name.find('\0') != std::string::npos) return "NUL byte in name";
    for (unsigned char c : name) {
        // Not a valid file name on Windows, and a line break would forge log lines.
        if (c < 0x20 || c == 0x7f) return "control character in name";
    }
    // A backslash would be a path separator on Windows.
    if (name.find('\\') != std::string::npos) return "backslash in name";
    if (name[0] == '/') return "absolute name";
    // A name such as "C:x" would name a drive on Windows.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "drive letter";
    size_t start = 0;
    // start may equal the size, so a trailing empty segment is also visited. Only a segment that
    // is exactly ".." is refused: "a/../b" fails, while "a..b" and "..." pass.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return "\"..\" segment";
        start = end + 1;
    }
    return nullptr;
}

const char* unsafeLinkTargetReason(const std::string& entryName, const std::string& target) {
    if (target.empty()) return "empty target";
    for (unsigned char c : target) {
        if (c < 0x20 || c == 0x7f) return "control character in target";
    }
    if (target.find('\\') != std::string::npos) return "backslash in target";
    if (target[0] == '/') return "absolute target";
    if (target.size() >= 2 && target[1] == ':' &&
        ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z')))
        return "drive letter in target";
    // Splits path[0, end) on '/', dropping empty segments and "." segments.
    auto segments = [](const std::string& path, size_t end) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < end) {
            size_t stop = std::min(path.find('/', start), end);
            std::string segment = path.substr(start, stop - start);
            if (!segment.empty() && segment != ".") out.push_back(std::move(segment));
            start = stop + 1;
        }
        return out;
    };
    // depth is the number of folders the link sits in: for "bin/tools/run" it is the 2 segments of
    // "bin/tools".
    const size_t slash = entryName.rfind('/');
    size_t depth = slash == std::string::npos ? 0 : segments(entryName, slash).size();
    bool named = false;
    // ".." is allowed only as a leading run, and at most depth times. From "bin/tools/run",
    // "../../lib/x" passes, "../../../x" leads out, and "lib/../x" is refused.
    for (const std::string& segment : segments(target, target.size())) {
        if (segment != "..") {
            named = true;
            continue;
        }
        if (named) return "\"..\" after a name in target";
        if (depth == 0) return "target leads out of the game folder";
        --depth;
    }
    return nullptr;
}

bool extractEntry(const Archive& archive, const ArchiveEntry& entry, const std::string& root,
                  std::vector<char>* buffer, const ArrivingBytes* arriving, const std::atomic<bool>* stop,
                  std::atomic<bool>* noSpace, ExpectedContent* expected) {
    // Waits until bytes [from, to) have arrived; it returns false only when stop is set.
    auto arrived = [&](uint64_t from, uint64_t to) {
        // Bytes past the end never arrive: the read fails and says so.
        if (arriving == nullptr || to > archive.fileSize()) return true;
        while (!arriving->ready(from, to)) {
            if (stop != nullptr && stop->load()) return false;
            arriving->wait();
        }
        return true;
    };
    const std::string& name = entry.name;
    const std::string finalPath = root + name;
    // A folder entry only makes its folders, and a failure to make them does not fail the
    // extraction.
    if (name.back() == '/') {
        createPrefixes(root, name, noSpace);
        return true;
    }
    // Only stored (method 0) and deflate are read.
    if (entry.method != 0 && entry.method != Z_DEFLATED) {
        writeLog("can not extract %s: compression method %u is not supported", name.c_str(),
                 static_cast<unsigned>(entry.method));
        return false;
    }
    if (entry.flags & 1) {
        writeLog("can not extract %s: it is encrypted", name.c_str());
        return false;
    }
    unsigned char local[30];
    // The local header must have arrived before it is read.
    if (!arrived(entry.localHeaderOffset, entry.localHeaderOffset + sizeof local)) return false;
    if (!archive.readAt(local, sizeof local, entry.localHeaderOffset) || le32(local) != 0x04034b50) {
        writeLog("can not open file %s", name.c_str());
        return false;
    }
    uint64_t dataAt = entry.localHeaderOffset + 30 + le16(local + 26) + le16(local + 28);
    // The whole compressed data must have arrived before any of it is read.
    if (!arrived(dataAt, dataAt + entry.compressedSize)) return false;
    const Sha256Digest* wanted = nullptr;
    // With a release index, every file entry must be named in it; an unnamed entry sets mismatch.
    if (expected != nullptr) {
        auto it = expected->digests.find(name);
        if (it == expected->digests.end()) {
            writeLog("can not extract %s: the release index does not name it", name.c_str());
            expected->mismatch.store(true);
            return false;
        }
        wanted = &it->second;
    }
    // Links are handled before any file is opened at their path.
    if (entry.link) return extractLink(archive, entry, root, dataAt, buffer);

    if (!createPrefixes(root, name, noSpace)) {
        writeLog("can not open destination file %s: its folder could not be made", finalPath.c_str());
        return false;
    }
    // A file of the same name from an earlier entry is replaced; a link is never followed.
    PathInfo existing;
    if (pathInfo(finalPath, &existing, false) && existing.regular && !existing.link) deleteFile(finalPath);
    FILE* out = openNewFile(finalPath);
    if (!out) {
        noteNoSpace(errno, noSpace);
        writeLog("can not open destination file %s: %s", finalPath.c_str(), std::strerror(errno));
        return false;
    }
    // The digest sees exactly the bytes that go to the file.
    Sha256 content;
    if (wanted != nullptr) content.init();
    auto sink = [&](const char* p, size_t n) {
        if (wanted != nullptr) content.update(p, n);
        if (writeAll(out, p, n)) return true;
        noteNoSpace(errno, noSpace);
        writeLog("can not write destination file %s, error:%s", finalPath.c_str(), std::strerror(errno));
        return false;
    };
    // An entry within the one-buffer bound is read and inflated in one go; any other is streamed
    // through the copy buffers.
    const int code = fitsOneBuffer(entry) ? inflateWhole(archive, entry, dataAt, buffer, sink)
                                          : streamEntry(archive, entry, dataAt, buffer, sink);
    if (code != 0) {
        // Sink failures have already been logged inside the sink.
        if (code != kSinkFailed) writeLog("can not read zip file %s, error code is %d", name.c_str(), code);
        // The partly written file is closed and removed.
        std::fclose(out);
        deleteFile(finalPath);
        return false;
    }
    Sha256Digest got{};
    // The digest is checked after every byte is written but before permissions and close; a
    // mismatch removes the file.
    if (wanted != nullptr && (!content.final(&got) || got != *wanted)) {
        writeLog("extracted %s does not match its SHA-256 in the release index", name.c_str());
        expected->mismatch.store(true);
        std::fclose(out);
        deleteFile(finalPath);
        return false;
    }
    // The executable bit survives; group and others never get write access.
    if (entry.mode != 0) setOpenFilePermissions(out, (entry.mode & 0755) | 0600);
    // If flushing or closing fails, the file is removed, so no short file is left.
    if (!closeWrittenFile(out)) {
        noteNoSpace(errno, noSpace);
        writeLog("can not write destination file %s, error:%s", finalPath.c_str(), std::strerror(errno));
        deleteFile(finalPath);
        return false;
    }
    return true;
}

bool uncompressDir(const char* zipPath, const char* destDir, const UnzipProgressFunction& progress,
                   const std::atomic<bool>* stop, std::atomic<bool>* noSpace, ExpectedContent* expected) {
    // Without both paths nothing is opened and false is returned.
    if (zipPath == nullptr || destDir == nullptr) {
        writeLog("source zip is null or dest path is null!");
        return false;
    }
    Archive archive;
    std::string problem;
    const bool opened = archive.open(zipPath, &problem);
    writeLog("uncompressDir unzOpen %d", opened ? 1 : 0);
    if (!opened) {
        writeLog("unzGetGlobalInfo not ok");
        writeLog("uncompressDir %s: %s", zipPath, problem.c_str());
        return false;
    }
    // Every name is checked before anything is written, so a refused archive leaves nothing.
    if (!acceptableNames(archive, true)) return false;
    // The whole archive is on disk, so no arriving bytes are passed.
    return extractArchive(archive, destDir, progress, stop, nullptr, noSpace, expected);
}

// Stops at the first name that is refused.
bool acceptableNames(const Archive& archive, bool logRefusal) {
    for (const ArchiveEntry& entry : archive.entries()) {
        if (!acceptableName(entry.name, logRefusal)) return false;
    }
    return true;
}

bool extractArchive(const Archive& archive, const std::string& dest, const UnzipProgressFunction& progress,
                    const std::atomic<bool>* stop, const ArrivingBytes* arriving, std::atomic<bool>* noSpace,
                    ExpectedContent* expected) {
    const auto& entries = archive.entries();
    const uint32_t total = static_cast<uint32_t>(entries.size());
    // Folders first, so that workers rarely race to make the same parents.
    std::vector<uint32_t> files;
    files.reserve(total);
    std::vector<char> buffer;
    std::mutex reportMutex;
    const uint64_t totalBytes = archive.uncompressedTotal();
    uint64_t doneBytes = 0;
    std::atomic<bool> failed{false};
    auto report = [&](uint32_t index) {
        // Bytes of whole entries: counting within one would cost the copy loop a call per block.
        std::lock_guard<std::mutex> lock(reportMutex);
        doneBytes += entries[index].size;
        if (progress) progress(doneBytes, totalBytes);
    };
    // Folder entries are made on the calling thread, in archive order, before any worker starts;
    // file entries are set aside.
    for (uint32_t i = 0; i < total; ++i) {
        if (entries[i].name.back() != '/') {
            files.push_back(i);
            continue;
        }
        if (!extractEntry(archive, entries[i], dest, &buffer, nullptr, nullptr, noSpace)) return false;
        report(i);
    }
    // A name the archive holds twice ends up with its last entry's data, as in one pass in order;
    // workers writing the same file at once would race.
    std::unordered_map<std::string, uint32_t> lastOfName;
    // A later index overwrites an earlier one, so each name maps to its last entry.
    for (uint32_t i : files) lastOfName[entries[i].name] = i;
    // Earlier copies are dropped but still reported, so progress reaches the total.
    std::erase_if(files, [&](uint32_t i) {
        if (lastOfName[entries[i].name] == i) return false;
        report(i);
        return true;
    });
    // Largest first from one shared queue: the big entries spread over the workers and the small
    // ones fill the gaps at the end.
    std::stable_sort(files.begin(), files.end(),
                     [&](uint32_t a, uint32_t b) { return entries[a].size > entries[b].size; });
    // A large file with known chunks becomes its groups, in order, where the file itself would be.
    struct Task {
        uint32_t entry;
        ChunkedFile* file;  // null: the whole entry
        size_t group;
    };
    std::vector<std::unique_ptr<ChunkedFile>> chunked;
    std::vector<Task> tasks;
    tasks.reserve(files.size());
    for (uint32_t i : files) {
        const ArchiveEntry& e = entries[i];
        // An entry is split only when the index has both its digest and a chunk list that
        // splittable accepts.
        if (expected != nullptr && expected->digests.count(e.name) != 0) {
            const auto it = expected->chunks.find(e.name);
            if (it != expected->chunks.end() && splittable(e, it->second)) {
                auto f = std::make_unique<ChunkedFile>();
                f->entry = i;
                f->chunks = &it->second;
                f->path = dest + e.name;
                cutIntoGroups(f.get());
                // One task per group; the end marker in groupStart is why the loop stops at size -
                // 1.
                for (size_t g = 0; g + 1 < f->groupStart.size(); ++g) tasks.push_back({i, f.get(), g});
                chunked.push_back(std::move(f));
                continue;
            }
        }
        tasks.push_back({i, nullptr, 0});
    }
    // An entry's bytes run from its local header to the next entry's (or the directory).
    std::vector<uint64_t> spanEnd(total, archive.directoryOffset());
    if (arriving != nullptr) {
        std::vector<uint32_t> byOffset(files);
        std::sort(byOffset.begin(), byOffset.end(), [&](uint32_t a, uint32_t b) {
            return entries[a].localHeaderOffset < entries[b].localHeaderOffset;
        });
        for (size_t k = 0; k + 1 < byOffset.size(); ++k)
            spanEnd[byOffset[k]] = entries[byOffset[k + 1]].localHeaderOffset;
    }
    auto ready = [&](const Task& t) {
        const ArchiveEntry& e = entries[t.entry];
        if (t.file == nullptr)
            return arriving->ready(e.localHeaderOffset, std::max(spanEnd[t.entry], e.localHeaderOffset + 30));
        // The local header, then the group's own compressed bytes.
        const std::vector<ReleaseChunk>& chunks = *t.file->chunks;
        const ReleaseChunk& last = chunks[t.file->groupStart[t.group + 1] - 1];
        // A group needs the bytes from the local header to the start of the data, then its own
        // compressed bytes; other groups' bytes may still be missing.
        return arriving->ready(e.localHeaderOffset, chunks.front().compressedOffset) &&
               arriving->ready(chunks[t.file->groupStart[t.group]].compressedOffset,
                               last.compressedOffset + last.compressedSize);
    };
    auto stopped = [&] {
        return failed.load(std::memory_order_relaxed) || (stop != nullptr && stop->load());
    };
    // Index of the next task when the whole archive is present; tasks is not changed in that case.
    std::atomic<size_t> next{0};
    std::mutex queueMutex;  // guards tasks while they arrive
    // The next task, or false when none is left (or the extraction stops).
    auto take = [&](Task* task) {
        // With every byte present, tasks are handed out in order by an atomic counter, without a
        // lock.
        if (arriving == nullptr) {
            const size_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= tasks.size()) return false;
            *task = tasks[at];
            return true;
        }
        // While bytes arrive, the first ready task in the largest-first order is taken and erased;
        // when none is ready, the worker waits for more bytes.
        while (!stopped()) {
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                if (tasks.empty()) return false;
                for (auto it = tasks.begin(); it != tasks.end(); ++it) {
                    if (ready(*it)) {
                        *task = *it;
                        tasks.erase(it);
                        return true;
                    }
                }
            }
            // The wait happens outside the lock, so other workers can still take tasks.
            arriving->wait();
        }
        return false;
    };
    auto work = [&] {
        // Extraction beside a download takes only what the transfers and the window leave.
        if (arriving != nullptr) lowerCurrentThreadPriority(2);
        // Each worker has its own scratch buffer.
        std::vector<char> scratch;
        Task task{};
        while (!stopped() && take(&task)) {
            // finished starts true, so a whole entry is reported as soon as it succeeds.
            bool finished = true;
            const bool ok = task.file == nullptr ? extractEntry(archive, entries[task.entry], dest, &scratch,
                                                                arriving, stop, noSpace, expected)
                                                 : extractChunkGroup(archive, task.file, task.group, dest,
                                                                     &scratch, noSpace, expected, &finished);
            if (!ok) {
                // Setting failed stops the other workers at their next check.
                failed.store(true);
                return;
            }
            // A file written by groups counts once, when its last group is in.
            if (finished) report(task.file == nullptr ? task.entry : task.file->entry);
        }
    };
    // hardware_concurrency may return 0; the max makes that 1.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The calling thread is one of the workers, so threads are started from 1. With 8 cores and 3
    // tasks, 2 threads are started plus the caller; with no tasks, none are started and work
    // returns at once.
    const size_t helpers = std::min<size_t>({cores, kUnzipMaxWorkers, tasks.size()});
    std::vector<std::thread> workers;
    for (size_t i = 1; i < helpers; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error& e) {
            writeLog("extracting with %u workers: %s", static_cast<unsigned>(workers.size() + 1), e.what());
            break;
        }
    }
    // The calling thread works too, until no task is left.
    work();
    for (auto& t : workers) t.join();
    // A file some group of which failed or never ran is not left in part.
    for (const auto& f : chunked) {
        if (!f->opened || f->kept) continue;
        f->file.close();
        deleteFile(f->path);
    }
    // A stop with no failure is logged as a stop, but it still returns false.
    if (stop != nullptr && stop->load() && !failed.load()) {
        writeLog("extraction stopped");
        return false;
    }
    return !failed.load();
}

}  // namespace veltrano
