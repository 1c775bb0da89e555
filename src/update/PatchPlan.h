#pragma once
// What it takes to turn an installed game into a new version: per file of the new version, whether
// it is unchanged, can be put together from chunks the installed files already hold, or needs
// chunks from the new archive; and which byte ranges of the archive to fetch. Pure arithmetic on
// two release indexes; reading, fetching and writing are the caller's.

#include <cstdint>
#include <string>
#include <vector>

#include "update/ReleaseIndex.h"

namespace veltrano {

// A piece of a new file, taken from an installed file or from the new archive.
struct PatchPiece {
    uint64_t offset = 0;  // in the new file
    uint64_t size = 0;
    Sha256Digest sha256{};
    bool fromArchive = false;
    // From an installed file: its name and where the bytes lie in it.
    std::string installedName;
    uint64_t installedOffset = 0;
    // From the archive: the chunk's compressed bytes, which inflate on their own (stored entries:
    // the bytes themselves). A chunk needed twice is fetched once; both pieces name it.
    uint64_t compressedOffset = 0;
    uint64_t compressedSize = 0;
    uint16_t method = 0;

    bool operator==(const PatchPiece&) const = default;
};

enum class PatchFileKind {
    Unchanged,  // the installed file of the same name has the same size and SHA-256
    Rebuilt,    // every piece comes from installed files
    Fetched,    // at least one piece comes from the archive
};

struct PatchFile {
    std::string name;  // as in the new index; a name ending in "/" is a folder
    uint64_t size = 0;
    uint32_t mode = 0;
    Sha256Digest sha256{};
    PatchFileKind kind = PatchFileKind::Unchanged;
    std::vector<PatchPiece> pieces;  // in order, covering the file; none when unchanged or empty
};

struct PatchRange {
    uint64_t offset = 0;  // in the new archive
    uint64_t size = 0;

    bool operator==(const PatchRange&) const = default;
};

struct PatchOptions {
    // Ranges at most this many bytes apart are fetched as one (the bytes between come along). Several
    // ranges travel in one request, where a range costs a part header of about 100 bytes, so only
    // small gaps are worth closing (on the patch benchmark a 64 KiB gap fetched 73 KB more for 2 fewer
    // ranges).
    uint64_t mergeGap = 4 << 10;
    // Above this share of the archive (in percent), fetching the whole archive is simpler and
    // hardly slower.
    unsigned fullDownloadPercent = 60;
};

struct PatchPlan {
    std::vector<PatchFile> files;      // every entry of the new index, in its order
    std::vector<std::string> removed;  // installed names the new version does not have
    std::vector<PatchRange> ranges;    // sorted, disjoint, merged
    uint64_t fetchBytes = 0;           // what the ranges add up to, gaps included
    bool fullDownload = false;         // fetchBytes is above the share of the archive
};

// installed: the index of the installed version, already checked against the installed files.
PatchPlan planPatch(const ReleaseIndex& installed, const ReleaseIndex& next,
                    const PatchOptions& options = {});

}  // namespace veltrano
