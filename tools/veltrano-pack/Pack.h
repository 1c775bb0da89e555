#pragma once
// The studio's side of an update: the game archive and its manifest entry.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "update/ReleaseIndex.h"
#include "update/Signature.h"

namespace veltrano {

// Where an entry's content is cut into pieces that a launcher can fetch and check one by one. The
// cuts follow the content (a rolling hash over the last 64 bytes), so bytes inserted or removed
// move only the cuts near them. A chunk is at least averageSize / 2 and at most 4 * averageSize
// bytes; averageSize is a power of two of at least 4096. 0 makes one chunk per entry.
struct ChunkSizes {
    uint32_t averageSize = 128u << 10;

    uint32_t minSize() const { return averageSize / 2; }
    uint64_t maxSize() const { return uint64_t(averageSize) * 4; }
    bool valid() const {
        return averageSize == 0 || (averageSize >= 4096 && (averageSize & (averageSize - 1)) == 0);
    }
};

// Writes a zip archive entry by entry (zip64 where needed). Names are used as given, so callers
// can also produce unusual archives on purpose.
class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    bool open(const std::string& path);
    // level 0 stores; 1..9 deflate. mode: Unix permission bits to record, 0 for none; with a file
    // type in it (0120777) the entry is of that type, a regular file otherwise.
    bool addBytes(const std::string& name, const std::string& bytes, int level = 6, unsigned mode = 0644);
    bool addFile(const std::string& name, const std::string& sourcePath, int level = 6);
    bool addDirectory(const std::string& name);  // name ends in "/"
    bool close();
    const std::string& error() const { return error_; }

    // Entries added afterwards are cut into chunks, each compressed so that it inflates on its own
    // (raw deflate from its first byte, no earlier output needed). Off by default.
    void setChunking(ChunkSizes sizes) { chunking_ = sizes; }
    // The chunks of the entry added last (empty for a directory or without chunking); compressed
    // offsets count from the first byte of the entry's data.
    const std::vector<ReleaseChunk>& lastChunks() const { return lastChunks_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string error_;
    ChunkSizes chunking_{0};
    std::vector<ReleaseChunk> lastChunks_;

    // read(buffer, n) fills exactly n bytes or fails.
    bool addChunked(const std::string& name, const std::function<bool(char*, size_t)>& read, uint64_t size,
                    int level, uint32_t externalAttributes, std::time_t modified);
};

struct PackOptions {
    std::string gameDir;      // folder whose contents become the archive
    std::string version;      // written as the top-level "version" entry
    std::string archivePath;  // where the zip goes
    int level = 6;
    bool directoryEntries = true;
    ChunkSizes chunks;  // averageSize 0: one chunk per entry, a single deflate stream
};

struct PackResult {
    std::string name;  // archive file name
    int64_t size = 0;
    std::string md5;
    std::string sha256;
    size_t entries = 0;
    ReleaseIndex index;  // of the archive written, with its chunks
};

// Packs gameDir (sorted, recursive; a "version" file of the folder is replaced by the given
// version). False with *error on failure; no half-written archive is left behind.
bool packGame(const PackOptions& options, PackResult* result, std::string* error);

struct ManifestEntry {
    std::string version;
    std::string name;
    int64_t size = 0;
    std::string md5;
    int force = -1;              // -1 absent, 0 false, 1 true
    int downloadThread = 0;      // 0 absent
    std::string sha256 = {};     // of the archive; empty: absent
    std::string indexName = {};  // the release index; empty: no "index" member
    int64_t indexSize = 0;
    std::string indexSha256 = {};
};

// Adds (or replaces) the entry for entry.version in an existing manifest text (empty: a new one)
// and makes it the offered version. Other versions' entries are kept. False with *error when the
// existing text is not a JSON object.
bool mergeManifest(const std::string& existing, const ManifestEntry& entry, std::string* out,
                   std::string* error);

struct IndexFileResult {
    std::string path;
    std::string name;  // file name of the index
    int64_t size = 0;
    std::string sha256;
    std::string archiveSha256;
    size_t entries = 0;
};

// Writes the release index of an existing zip beside it as <archive>.index (one chunk per entry).
// False with *error when the archive cannot be read or the index cannot be written.
bool writeArchiveIndex(const std::string& archivePath, IndexFileResult* result, std::string* error);
// Writes a known index of the archive (packGame's) beside it as <archive>.index.
bool writeIndexBeside(const std::string& archivePath, const ReleaseIndex& index, IndexFileResult* result,
                      std::string* error);

// The trusted comment a release signature carries.
std::string signatureTrustedComment(int64_t unixTime, const std::string& fileName);
// Signs the bytes of the file at path with the loaded secret key, writing path + ".minisig"
// (through a temporary file and a rename).
bool signFileBytes(const std::string& path, const std::string& bytes, const SignatureSecretKey& key,
                   int64_t unixTime, std::string* error);

}  // namespace veltrano
