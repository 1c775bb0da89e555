#pragma once
// The release index: what a game archive holds, entry by entry, with the digest of every entry's
// content and where its bytes lie in the archive, so that a launcher can check an installed game
// file by file and fetch only the parts that changed. Format: docs/release-index.md.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Sha256.h"

namespace veltrano {

// A piece of an entry's content and the archive bytes it is made from.
struct ReleaseChunk {
    uint64_t offset = 0;  // in the entry's uncompressed content
    uint64_t size = 0;
    uint64_t compressedOffset = 0;  // in the archive
    uint64_t compressedSize = 0;
    Sha256Digest sha256{};  // of the uncompressed piece

    bool operator==(const ReleaseChunk&) const = default;
};

struct ReleaseEntry {
    std::string name;
    uint64_t size = 0;  // uncompressed
    uint32_t mode = 0;  // Unix permission bits, 0 when the archiver recorded none
    uint16_t method = 0;
    uint64_t localHeaderOffset = 0;
    uint64_t dataOffset = 0;  // first byte after the local header
    uint64_t compressedSize = 0;
    Sha256Digest sha256{};  // of the whole uncompressed content
    // Contiguous, in order, covering the content and the compressed bytes exactly; an archive
    // written without chunk boundaries has one chunk per entry.
    std::vector<ReleaseChunk> chunks;

    bool operator==(const ReleaseEntry&) const = default;
};

struct ReleaseIndex {
    uint64_t archiveSize = 0;
    std::vector<ReleaseEntry> entries;

    bool operator==(const ReleaseIndex&) const = default;
};

constexpr uint16_t kReleaseIndexMajor = 1;
constexpr uint16_t kReleaseIndexMinor = 0;
// Bounds a reader holds every index to, so that a hostile file costs little memory.
constexpr uint64_t kReleaseIndexMaxFileSize = 64ull << 20;
constexpr uint64_t kReleaseIndexMaxBodySize = 128ull << 20;
constexpr uint64_t kReleaseIndexMaxEntries = 1u << 20;
constexpr uint64_t kReleaseIndexMaxChunks = 1u << 22;
constexpr size_t kReleaseIndexMaxNameSize = 65535;

// The index file's bytes; empty when the body would outgrow what a reader accepts. An entry without
// chunks is written as one chunk spanning it.
std::string writeReleaseIndex(const ReleaseIndex& index);
// Reads and checks an index. False with *problem naming what is wrong; *out is then unspecified.
bool readReleaseIndex(std::string_view bytes, ReleaseIndex* out, std::string* problem);

// Builds the index of an existing zip archive (any archiver's, zip64 included), one chunk per
// entry, reading and checking every entry's content. False with *problem when the archive cannot
// be read, an entry is damaged or uses a method other than stored or deflated.
bool buildReleaseIndex(const std::string& archivePath, ReleaseIndex* out, std::string* problem);

// Whole files. The write refuses an index that would not read back as written, and goes through a
// temporary file beside the target and a rename.
bool writeReleaseIndexFile(const std::string& path, const ReleaseIndex& index, std::string* problem);
bool readReleaseIndexFile(const std::string& path, ReleaseIndex* out, std::string* problem);

}  // namespace veltrano
