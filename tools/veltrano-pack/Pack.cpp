/*
 * Builds release zip archives of a game folder, plus the manifest, index and signature files that
 * describe them. ZipWriter wraps the zip library; once chunking is set, each file entry is
 * deflated here instead, cut at content-defined points found by Chunker, with every piece ended by
 * a full flush and recorded with its offsets and SHA-256 in lastChunks(). packGame lists the
 * folder, writes every entry and then "version" into a ".part" file, reads that file back with
 * buildReleaseIndex, checks the recorded chunks against it and renames it into place.
 * mergeManifest adds one release to a JSON manifest, writeIndexBeside stores an index next to an
 * archive, and signFileBytes writes a signature file beside a path.
 */
#include "pack/Pack.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "config/Json.h"
#include "platform/File.h"
#include "platform/Sha256.h"
#include "update/Digest.h"
#include "update/ReleaseIndex.h"
#include "update/Unzip.h"
#include "util/Encoding.h"

namespace veltrano {

namespace fs = std::filesystem;

namespace {

// Size of each read and deflate-output buffer: 65536 bytes.
constexpr size_t kChunk = 1 << 16;
// Passed as the made-by value of every entry, alongside the Unix mode bits the writers put in the
// upper half of the external attributes.
constexpr uLong kMadeByUnix = (3u << 8) | 45u;

// Fills the entry time fields from a local time and zeroes the attribute fields, which callers
// overwrite afterwards when they have a mode.
void dosTime(std::time_t t, zip_fileinfo* info) {
    std::tm tm{};
    localTime(t, &tm);
    // tm_year counts from 1900 and zip dates cannot go before 1980, so any earlier time becomes 1
    // January 1980, midnight.
    if (tm.tm_year < 80) {
        tm = std::tm{};
        tm.tm_mday = 1;
        tm.tm_year = 80;
    }
    info->tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info->tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info->tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info->tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info->tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    // The full year is stored, so the clamped case gives 80 + 1900 = 1980.
    info->tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    info->dosDate = 0;
    info->internal_fa = 0;
    info->external_fa = 0;
}

// The rolling hash's byte table: fixed pseudo-random values, so that the same content is cut the
// same way by every build.
constexpr std::array<uint64_t, 256> gearTable() {
    std::array<uint64_t, 256> table{};
    uint64_t state = 0x5645'4c54'5241'4e4fULL;
    // Each entry advances a state by a fixed step and mixes it; being constexpr, the whole table
    // is computed when compiling.
    for (uint64_t& value : table) {
        state += 0x9e37'79b9'7f4a'7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebULL;
        value = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<uint64_t, 256> kGear = gearTable();

// Content-defined cuts: a gear hash (shift one bit, add the byte's value) whose top bits depend on
// the last 64 bytes only; a cut falls where those bits are all zero, no sooner than the minimum
// and no later than the maximum.
class Chunker {
public:
    // mask_ keeps the top bits needed to cover half the average size; with averageSize 65536 that
    // is 15 bits, so past the minimum a cut occurs with odds of about 1 in 32768 per byte.
    explicit Chunker(const ChunkSizes& sizes)
        : min_(sizes.minSize()), max_(sizes.maxSize()), mask_(topBits(sizes.averageSize / 2)) {}

    // How many of the n bytes belong to the current chunk; *cut when the chunk ends after them.
    size_t scan(const uint8_t* p, size_t n, bool* cut) {
        *cut = false;
        // State lives in length_ and hash_, so one chunk may span several calls and buffers.
        size_t i = 0;
        // Bytes further than 64 before the minimum cannot influence the hash there.
        if (length_ + 64 < min_) {
            // Example: with min_ 16384 and a fresh chunk, 16320 bytes are skipped unhashed,
            // leaving exactly 64 hashed bytes by the minimum; hash_ is still 0 from the last cut.
            i = static_cast<size_t>(std::min<uint64_t>(n, min_ - 64 - length_));
            length_ += i;
        }
        for (; i < n; ++i) {
            // Each shift pushes older bytes toward the top, so after 64 more bytes a byte no
            // longer affects the word.
            hash_ = (hash_ << 1) + kGear[p[i]];
            // The maximum forces a cut even when the hash never matches, bounding every chunk to
            // max_ bytes.
            if (++length_ >= min_ && ((hash_ & mask_) == 0 || length_ >= max_)) {
                *cut = true;
                length_ = 0;
                hash_ = 0;
                return i + 1;
            }
        }
        // No cut in these bytes; the chunk continues into the next call.
        return n;
    }

private:
    // Returns a mask of the smallest number of top bits whose range reaches span: span 2048 gives
    // 11 bits, span 1 or 0 gives mask 0, which makes every byte past the minimum a cut.
    static uint64_t topBits(uint32_t span) {
        int bits = 0;
        while ((uint64_t(1) << bits) < span) ++bits;
        return bits == 0 ? 0 : ~uint64_t(0) << (64 - bits);
    }
    uint64_t min_, max_, mask_;
    uint64_t length_ = 0;
    uint64_t hash_ = 0;
};

}  // namespace

// Keeps the zip library's handle out of the header; null whenever no archive is open.
struct ZipWriter::Impl {
    zipFile zip = nullptr;
};

ZipWriter::ZipWriter() : impl_(std::make_unique<Impl>()) {}

// An archive still open at destruction is closed without a global comment, and any error is lost.
ZipWriter::~ZipWriter() {
    if (impl_->zip != nullptr) zipClose(impl_->zip, nullptr);
}

namespace {

// The archive is opened by the platform layer, so that a UTF-8 path reaches Windows whole (the zip
// library's own opening goes through the narrow code page there).
voidpf ZCALLBACK openThroughPlatform(voidpf, const void* filename, int mode) {
    // Maps the library's mode flags to stdio modes: read-only to "rb", an existing file to "r+b",
    // a new one to "wb"; any other combination fails the open.
    const char* how = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        how = "rb";
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        how = "r+b";
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        how = "wb";
    return how != nullptr && filename != nullptr ? openFile(static_cast<const char*>(filename), how)
                                                 : nullptr;
}

}  // namespace

// Any archive already open is closed first, so one writer can be reused for several archives.
bool ZipWriter::open(const std::string& path) {
    if (impl_->zip != nullptr) zipClose(impl_->zip, nullptr);
    zlib_filefunc64_def io;
    // Only the open callback is replaced; the default stdio read, write and seek callbacks then
    // operate on the FILE* that openFile returns.
    fill_fopen64_filefunc(&io);
    io.zopen64_file = openThroughPlatform;
    // APPEND_STATUS_CREATE starts a new archive, replacing any file at the path.
    impl_->zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (impl_->zip == nullptr) error_ = "cannot create " + path;
    return impl_->zip != nullptr;
}

// A directory entry holds no data and records no chunks.
bool ZipWriter::addDirectory(const std::string& name) {
    if (impl_->zip == nullptr) return false;
    lastChunks_.clear();
    zip_fileinfo info;
    dosTime(std::time(nullptr), &info);
    // Upper 16 bits carry a Unix directory mode with 0755 permissions; 0x10 is the DOS directory
    // attribute.
    info.external_fa = (static_cast<uLong>(040755) << 16) | 0x10;
    if (zipOpenNewFileInZip4_64(impl_->zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0,
                                0) != ZIP_OK) {
        error_ = "cannot add " + name;
        return false;
    }
    return zipCloseFileInZip(impl_->zip) == ZIP_OK;
}

// Streams size bytes through read in kChunk pieces, hashing, compressing and cutting them; the
// entry is written raw, so CRC and size are supplied at close. Callers check the open archive and
// clear lastChunks_ before calling.
bool ZipWriter::addChunked(const std::string& name, const std::function<bool(char*, size_t)>& read,
                           uint64_t size, int level, uint32_t externalAttributes, std::time_t modified) {
    zip_fileinfo info;
    dosTime(modified, &info);
    info.external_fa = externalAttributes;
    // Level 0 stores the bytes, so each chunk's compressed size equals its size.
    const bool deflated = level != 0;
    // Incompressible content grows a little when deflated.
    const int zip64 = size + size / 64 + (1 << 20) >= 0xffffffffull;
    // The raw flag (1) tells the library the bytes it is given are already compressed and must be
    // stored as they are.
    if (zipOpenNewFileInZip4_64(impl_->zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                deflated ? Z_DEFLATED : 0, level, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0, zip64) != ZIP_OK) {
        error_ = "cannot add " + name;
        return false;
    }
    z_stream zs{};
    if (deflated &&
        deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
        // Closing with size and CRC 0 ends the half-written entry so the archive can still be
        // closed.
        zipCloseFileInZipRaw64(impl_->zip, 0, 0);
        error_ = "cannot start compressing " + name;
        return false;
    }
    // Frees the deflate state on every return; for stored entries the pointer is null and the
    // deleter is not called.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(deflated ? &zs : nullptr, deflateEnd);

    std::vector<char> in(kChunk), out(kChunk);
    uint64_t written = 0;
    // written counts every compressed byte sent to the archive, which gives each chunk's
    // compressed offset and size.
    auto emit = [&](const char* p, size_t n) {
        written += n;
        return n == 0 || zipWriteInFileInZip(impl_->zip, p, static_cast<unsigned>(n)) == ZIP_OK;
    };
    // A full flush ends the chunk byte-aligned with an empty history, so the next chunk inflates
    // without anything before it.
    auto compress = [&](const char* p, size_t n, int flush) {
        // Stored entries skip zlib entirely.
        if (!deflated) return emit(p, n);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        zs.avail_in = static_cast<uInt>(n);
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR || !emit(out.data(), out.size() - zs.avail_out)) return false;
            // Without Z_FINISH, a full output buffer means deflate may still hold output, so it
            // loops; with Z_FINISH it loops until the stream end is reported.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : zs.avail_out != 0) return true;
        }
    };

    // A fresh chunker per entry, so chunk boundaries depend only on this entry's content.
    Chunker chunker(chunking_);
    Sha256 hash;
    bool ok = hash.init();
    uint64_t done = 0, chunkStart = 0, chunkWritten = 0;
    // Records the chunk from the current counters, moves both starts forward and restarts the hash
    // for the next chunk.
    auto endChunk = [&] {
        ReleaseChunk c{chunkStart, done - chunkStart, chunkWritten, written - chunkWritten, {}};
        chunkStart = done;
        chunkWritten = written;
        ok = ok && hash.final(&c.sha256) && hash.init();
        lastChunks_.push_back(c);
    };
    // The CRC covers all the uncompressed bytes, independent of chunking, for the close below.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (ok && done < size) {
        // Example: size 100000 reads 65536 bytes, then 34464.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), size - done));
        // read must deliver exactly want bytes; a short source ends the entry.
        if (!read(in.data(), want)) {
            zipCloseFileInZipRaw64(impl_->zip, 0, 0);
            error_ = "cannot read all of " + name + " (did it change while it was packed?)";
            return false;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(want));
        for (size_t at = 0; ok && at < want;) {
            bool cut = false;
            // One buffer may hold several cuts, so scanning repeats from the last cut until the
            // buffer is used up.
            const size_t n = chunker.scan(reinterpret_cast<const uint8_t*>(in.data()) + at, want - at, &cut);
            done += n;
            // The last chunk is ended by the end of the stream instead.
            cut = cut && done < size;
            // Only a cut gets a full flush; other bytes stay in deflate's window.
            ok = hash.update(in.data() + at, n) &&
                 compress(in.data() + at, n, cut ? Z_FULL_FLUSH : Z_NO_FLUSH);
            if (cut) endChunk();
            at += n;
        }
    }
    // Always run, even for an empty entry, which then gets a single chunk of size 0.
    ok = ok && compress(nullptr, 0, Z_FINISH);
    // The final chunk is recorded after Z_FINISH, so it includes the stream's closing bytes.
    if (ok) endChunk();
    // Closing runs even after a failure, so the library is never left inside an entry.
    ok = zipCloseFileInZipRaw64(impl_->zip, size, crc) == ZIP_OK && ok;
    if (!ok) error_ = "cannot write " + name;
    return ok;
}

// mode 0 leaves the attributes at 0; without chunking no chunks are recorded.
bool ZipWriter::addBytes(const std::string& name, const std::string& bytes, int level, unsigned mode) {
    if (impl_->zip == nullptr) return false;
    lastChunks_.clear();
    zip_fileinfo info;
    dosTime(std::time(nullptr), &info);
    // A regular file unless the mode names another type (a link, whose bytes are its target).
    const unsigned type = (mode & 0170000) != 0 ? mode & 0170000 : 0100000;
    if (mode != 0) info.external_fa = static_cast<uLong>(type | (mode & 0777)) << 16;
    if (chunking_.averageSize != 0) {
        size_t at = 0;
        // Copies forward through bytes; addChunked asks for bytes.size() bytes in all, so it never
        // reads past the end.
        auto read = [&](char* buffer, size_t n) {
            std::memcpy(buffer, bytes.data() + at, n);
            at += n;
            return true;
        };
        return addChunked(name, read, bytes.size(), level, static_cast<uint32_t>(info.external_fa),
                          std::time(nullptr));
    }
    // Without chunking the library compresses itself and computes the CRC and sizes at close.
    int method = level == 0 ? 0 : Z_DEFLATED;
    if (zipOpenNewFileInZip4_64(impl_->zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                kMadeByUnix, 0, bytes.size() >= 0xffffffffull) != ZIP_OK) {
        error_ = "cannot add " + name;
        return false;
    }
    // An empty string writes no data but still becomes an entry.
    bool ok = bytes.empty() ||
              zipWriteInFileInZip(impl_->zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK;
    ok = zipCloseFileInZip(impl_->zip) == ZIP_OK && ok;
    if (!ok) error_ = "cannot write " + name;
    return ok;
}

// The entry gets the file's modification time and its 0777 permission bits as a regular file.
bool ZipWriter::addFile(const std::string& name, const std::string& sourcePath, int level) {
    if (impl_->zip == nullptr) return false;
    lastChunks_.clear();
    PathInfo st;
    if (!pathInfo(sourcePath, &st)) {
        error_ = "cannot read " + sourcePath;
        return false;
    }
    // The size is read first; the chunked path packs exactly that many bytes.
    FILE* in = openFile(sourcePath, "rb");
    if (in == nullptr) {
        error_ = "cannot read " + sourcePath;
        return false;
    }
    zip_fileinfo info;
    dosTime(static_cast<std::time_t>(st.modified), &info);
    info.external_fa = static_cast<uLong>(0100000 | (st.permissions & 0777)) << 16;
    if (chunking_.averageSize != 0) {
        // A short read means the file shrank since its size was taken, which addChunked reports.
        auto read = [in](char* buffer, size_t n) { return std::fread(buffer, 1, n, in) == n; };
        const bool ok = addChunked(name, read, st.size, level, static_cast<uint32_t>(info.external_fa),
                                   static_cast<std::time_t>(st.modified));
        // The file is closed whether addChunked succeeded or not.
        std::fclose(in);
        return ok;
    }
    int method = level == 0 ? 0 : Z_DEFLATED;
    if (zipOpenNewFileInZip4_64(impl_->zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                kMadeByUnix, 0, st.size >= 0xffffffffull) != ZIP_OK) {
        std::fclose(in);
        error_ = "cannot add " + name;
        return false;
    }
    std::vector<char> buffer(kChunk);
    bool ok = true;
    for (;;) {
        // This path reads until the end of the file, whatever size was seen earlier.
        size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n > 0 && zipWriteInFileInZip(impl_->zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            ok = false;
            break;
        }
        // A short read ends the loop; ferror tells a read error from the end of the file.
        if (n < buffer.size()) {
            ok = !std::ferror(in);
            break;
        }
    }
    std::fclose(in);
    ok = zipCloseFileInZip(impl_->zip) == ZIP_OK && ok;
    if (!ok) error_ = "cannot write " + name + " from " + sourcePath;
    return ok;
}

// The handle is cleared even when closing fails, so the destructor never closes it again.
bool ZipWriter::close() {
    if (impl_->zip == nullptr) return false;
    int rc = zipClose(impl_->zip, nullptr);
    impl_->zip = nullptr;
    if (rc != ZIP_OK) error_ = "cannot finish the archive";
    return rc == ZIP_OK;
}

// Returns false with *error set on any failure and removes the ".part" file; on success the
// archive replaces archivePath and *result describes it.
bool packGame(const PackOptions& options, PackResult* result, std::string* error) {
    // Written beside and renamed: a failed run keeps the archive already there, and a server
    // handing out the folder never serves half an archive.
    const std::string partPath = options.archivePath + ".part";
    // Removing the part file on failure leaves nothing half-written beside the archive.
    auto fail = [&](const std::string& text) {
        if (error != nullptr) *error = text;
        std::error_code ignored;
        fs::remove(partPath, ignored);
        return false;
    };
    std::error_code ec;
    if (!fs::is_directory(options.gameDir, ec)) return fail("not a folder: " + options.gameDir);
    if (options.version.empty()) return fail("the version is empty");

    // Sorted so that the same folder always gives the same archive layout.
    std::vector<std::pair<std::string, bool>> items;  // relative name, is directory
    // Linked files and folders are packed under their own names, with what they point to.
    const fs::path base = fs::path(options.gameDir).lexically_normal();
    // Linked folders are descended into, so their contents are packed as if they lived there.
    fs::recursive_directory_iterator it(options.gameDir, fs::directory_options::follow_directory_symlink, ec),
        end;
    if (ec) return fail("cannot list " + options.gameDir + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail("cannot list " + options.gameDir + ": " + ec.message());
        // Names use forward slashes relative to the game folder, as zip entries need.
        std::string rel = it->path().lexically_normal().lexically_relative(base).generic_string();
        if (it->is_symlink(ec) && it->is_directory(ec)) {
            // A link to a folder holding it would be followed until the path is too long.
            std::error_code ec2;
            // Example: data/loop linking to the game folder gives a target of the game folder and
            // a parent of data, relative path "data"; it does not start with "..", so packing
            // fails. A link to its own parent gives "." and fails too.
            fs::path target = fs::canonical(it->path(), ec);
            fs::path parent = fs::canonical(it->path().parent_path(), ec2);
            fs::path inside = parent.lexically_relative(target);
            if (!ec && !ec2 && !inside.empty() && *inside.begin() != "..")
                return fail("cannot pack " + rel + ": the linked folder holds the link itself");
        }
        // Linked folders count as folders and linked files as regular files; other kinds of entry
        // are skipped.
        if (it->is_directory(ec)) {
            items.emplace_back(rel + "/", true);
        } else if (it->is_regular_file(ec)) {
            // A top-level "version" file is left out because the entry is written from
            // options.version.
            if (rel != "version") items.emplace_back(rel, false);
        }
    }
    std::sort(items.begin(), items.end());
    // An archive the launcher refuses to extract would fail every player's update.
    for (const auto& item : items) {
        const std::string& name = item.first;
        // The same name checks the launcher applies when it extracts.
        const char* why = unsafeEntryNameReason(name);
        if (why == nullptr && name.size() >= kUnzipNameBufferSize) why = "name too long";
        if (why != nullptr)
            return fail("cannot pack " + name + ": " + why + ", the launcher would refuse it");
    }

    if (!options.chunks.valid())
        return fail("the average chunk size must be 0 or a power of two of at least 4096 bytes");
    ZipWriter zip;
    if (!zip.open(partPath)) return fail(zip.error());
    zip.setChunking(options.chunks);
    // One list per entry written, in write order; directories add an empty list.
    std::vector<std::vector<ReleaseChunk>> chunks;  // per entry, as written
    for (const auto& [name, isDir] : items) {
        bool ok = true;
        if (isDir) {
            // Skipped directories add no list, keeping positions aligned with the archive's
            // entries.
            if (!options.directoryEntries) continue;
            ok = zip.addDirectory(name);
        } else {
            ok = zip.addFile(name, (fs::path(options.gameDir) / name).string(), options.level);
        }
        if (!ok) return fail(zip.error());
        chunks.push_back(zip.lastChunks());
    }
    // Last, so that a launcher extracting in place never finds the new version beside old files.
    if (!zip.addBytes("version", options.version, options.level)) return fail(zip.error());
    // The "version" entry gets its list too, so the count matches every entry in the archive.
    chunks.push_back(zip.lastChunks());
    if (!zip.close()) return fail(zip.error());

    // Read back as a launcher will (every entry inflated and checked), then given the chunks the
    // writer cut, which must cover each entry exactly.
    ReleaseIndex index;
    std::string why;
    // Reading back inflates each entry, so a corrupt write is caught before the rename.
    if (!buildReleaseIndex(partPath, &index, &why))
        return fail("the archive written does not read back: " + why);
    // Lists and index entries are matched by position, so the index must list entries in the order
    // they were written.
    if (index.entries.size() != chunks.size()) return fail("the archive written does not list every entry");
    for (size_t i = 0; i < chunks.size(); ++i) {
        ReleaseEntry& e = index.entries[i];
        // Entries without recorded chunks keep what the read-back index gave them.
        if (chunks[i].empty()) continue;
        uint64_t size = 0, compressed = 0;
        for (ReleaseChunk& c : chunks[i]) {
            // Chunks must start at 0 and each begin where the last ended, both uncompressed and
            // compressed.
            if (c.offset != size || c.compressedOffset != compressed)
                return fail("the chunks of " + e.name + " are not contiguous");
            size += c.size;
            compressed += c.compressedSize;
            // Turns an offset within the entry's data into an offset within the archive file.
            c.compressedOffset += e.dataOffset;
        }
        // With one chunk, its hash is the whole content's hash, so it must equal the entry's.
        if (size != e.size || compressed != e.compressedSize ||
            (chunks[i].size() == 1 && chunks[i][0].sha256 != e.sha256))
            return fail("the chunks of " + e.name + " do not match the archive written");
        e.chunks = std::move(chunks[i]);
    }

    PackResult r;
    r.name = fs::path(options.archivePath).filename().string();
    // Size and digests come from the part file, which is byte for byte what the rename publishes.
    r.size = static_cast<int64_t>(fs::file_size(partPath, ec));
    if (ec) return fail("cannot read back " + partPath);
    const FileDigests digests = fileDigests(partPath);
    r.md5 = digests.md5;
    r.sha256 = digests.sha256;
    r.entries = index.entries.size();
    r.index = std::move(index);
    if (r.md5.empty() || r.sha256.empty()) return fail("cannot read back " + partPath);
    // The rename comes last, so *result is only filled once the archive is in place.
    fs::rename(partPath, options.archivePath, ec);
    if (ec) return fail("cannot write " + options.archivePath + ": " + ec.message());
    if (result != nullptr) *result = r;
    return true;
}

namespace {

// Limits nesting in a manifest being merged; the root counts as level 1.
constexpr size_t kMaxManifestDepth = 64;

// Walks the tree with an explicit stack, and stops as soon as a value lies deeper than the limit,
// returning that depth. Example: {"a":[1]} gives 3.
size_t nestingDepth(const rapidjson::Value& root) {
    size_t deepest = 0;
    std::vector<std::pair<const rapidjson::Value*, size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (depth > kMaxManifestDepth) break;
        if (value->IsArray())
            for (const auto& item : value->GetArray()) pending.push_back({&item, depth + 1});
        else if (value->IsObject())
            for (const auto& member : value->GetObject()) pending.push_back({&member.value, depth + 1});
    }
    return deepest;
}

}  // namespace

// A missing manifest (empty text) starts an empty object; other members of an existing one are
// kept, and the output is indented by two spaces and ends with a newline.
bool mergeManifest(const std::string& existing, const ManifestEntry& entry, std::string* out,
                   std::string* error) {
    rapidjson::Document doc;
    if (existing.empty()) {
        doc.SetObject();
    } else {
        if (!parseJson(existing, &doc) || !doc.IsObject()) {
            if (error != nullptr) *error = "the existing manifest is not a JSON object";
            return false;
        }
        // Writing it back recurses once per level.
        if (nestingDepth(doc) > kMaxManifestDepth) {
            if (error != nullptr) *error = "the existing manifest is nested too deeply";
            return false;
        }
    }
    auto& a = doc.GetAllocator();
    // Replaces a member's value if the key exists, otherwise appends it, so top-level keys never
    // repeat.
    auto set = [&a](rapidjson::Value& object, const char* key, rapidjson::Value value) {
        auto m = object.FindMember(key);
        if (m != object.MemberEnd())
            m->value = value;
        else
            object.AddMember(rapidjson::Value(key, a), value, a);
    };

    // downloadThread is only written when positive; otherwise any existing value stays.
    if (entry.downloadThread > 0) set(doc, "downloadThread", rapidjson::Value(entry.downloadThread));
    set(doc, "version",
        rapidjson::Value(entry.version.c_str(), static_cast<rapidjson::SizeType>(entry.version.size()), a));
    auto games = doc.FindMember("games");
    // A "games" member that is not an object is replaced by an empty one.
    if (games == doc.MemberEnd() || !games->value.IsObject()) {
        set(doc, "games", rapidjson::Value(rapidjson::kObjectType));
        games = doc.FindMember("games");
    }
    rapidjson::Value game(rapidjson::kObjectType);
    game.AddMember(
        "name", rapidjson::Value(entry.name.c_str(), static_cast<rapidjson::SizeType>(entry.name.size()), a),
        a);
    game.AddMember("size", rapidjson::Value(static_cast<int64_t>(entry.size)), a);
    game.AddMember(
        "md5", rapidjson::Value(entry.md5.c_str(), static_cast<rapidjson::SizeType>(entry.md5.size()), a), a);
    // force below 0 omits the member; 1 writes true and any other value false.
    if (entry.force >= 0) game.AddMember("force", rapidjson::Value(entry.force == 1), a);
    auto text = [&a](const std::string& v) {
        return rapidjson::Value(v.c_str(), static_cast<rapidjson::SizeType>(v.size()), a);
    };
    // Launchers that know nothing of these members pass over them.
    if (!entry.sha256.empty()) game.AddMember("sha256", text(entry.sha256), a);
    if (!entry.indexName.empty()) {
        rapidjson::Value index(rapidjson::kObjectType);
        index.AddMember("name", text(entry.indexName), a);
        index.AddMember("size", rapidjson::Value(static_cast<int64_t>(entry.indexSize)), a);
        index.AddMember("sha256", text(entry.indexSha256), a);
        game.AddMember("index", index, a);
    }
    // The release is keyed by its version; an existing entry for that version is replaced whole,
    // dropping any members it had.
    rapidjson::Value key(entry.version.c_str(), static_cast<rapidjson::SizeType>(entry.version.size()), a);
    auto old = games->value.FindMember(key);
    if (old != games->value.MemberEnd())
        old->value = game;
    else
        games->value.AddMember(key, game, a);

    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    doc.Accept(writer);
    if (out != nullptr) *out = std::string(buffer.GetString(), buffer.GetSize()) + "\n";
    return true;
}

// Reads the archive into an index and writes it beside the archive; fails if either step does.
bool writeArchiveIndex(const std::string& archivePath, IndexFileResult* result, std::string* error) {
    ReleaseIndex index;
    return buildReleaseIndex(archivePath, &index, error) &&
           writeIndexBeside(archivePath, index, result, error);
}

bool writeIndexBeside(const std::string& archivePath, const ReleaseIndex& index, IndexFileResult* result,
                      std::string* error) {
    IndexFileResult r;
    // Example: "out/game.zip" gives "out/game.zip.index" named "game.zip.index"; a path with no
    // separator keeps its whole text as the name.
    r.path = archivePath + ".index";
    r.name = r.path.substr(r.path.find_last_of("/\\") + 1);
    if (!writeReleaseIndexFile(r.path, index, error)) return false;
    PathInfo info;
    // The archive is hashed again here, so the result ties this index to the archive as it is now.
    r.sha256 = fileSha256(r.path);
    r.archiveSha256 = fileSha256(archivePath);
    if (!pathInfo(r.path, &info) || r.sha256.empty() || r.archiveSha256.empty()) {
        if (error != nullptr) *error = "cannot read back " + r.path;
        return false;
    }
    r.size = static_cast<int64_t>(info.size);
    r.entries = index.entries.size();
    if (result != nullptr) *result = r;
    return true;
}

// Example: 12345 and "game.zip" give "timestamp:12345", a tab, then "file:game.zip".
std::string signatureTrustedComment(int64_t unixTime, const std::string& fileName) {
    return "timestamp:" + std::to_string(unixTime) + "\tfile:" + fileName;
}

// Signs the given bytes, not the file's contents; path only names the signature file and the name
// in its trusted comment.
bool signFileBytes(const std::string& path, const std::string& bytes, const SignatureSecretKey& key,
                   int64_t unixTime, std::string* error) {
    SignaturePrehash digest;
    std::string text;
    const std::string name = path.substr(path.find_last_of("/\\") + 1);
    if (!prehashBytes(bytes, &digest)) {
        if (error != nullptr) *error = "cannot hash " + path;
        return false;
    }
    if (!signPrehash(digest, key, signatureTrustedComment(unixTime, name), "signature from veltrano-pack",
                     &text, error))
        return false;
    // Written to a temporary file and then moved over the signature, so a failed write leaves any
    // earlier signature in place.
    const std::string sigPath = path + ".minisig", tmp = sigPath + ".tmp";
    deleteFile(tmp);
    FILE* f = openNewFile(tmp);
    const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // closeWrittenFile runs whenever the file opened, even after a failed write, before the write
    // result is checked.
    if (f == nullptr || !closeWrittenFile(f) || !written || !replaceFile(tmp, sigPath)) {
        deleteFile(tmp);
        if (error != nullptr) *error = "cannot write " + sigPath;
        return false;
    }
    return true;
}

}  // namespace veltrano
