#pragma once
// Builds the new version of an installed game in the staging folder from what a patch plan says:
// unchanged files linked (or copied) from the installed tree, changed ones put together from the
// installed files' chunks and the chunks fetched from the new archive. Every fetched chunk is checked
// against its SHA-256 before it is used, and every written file against its own. Fetched bytes are
// kept in the download folder while the patch runs, so that a patch cut short resumes without
// fetching them again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/PatchPlan.h"
#include "update/RangeFetch.h"

namespace veltrano {

enum class PatchEnd {
    Done,              // the staging folder holds the new version, every file checked
    NoRanges,          // the servers answer range requests with the whole file: fetch it whole
    InstalledDiffers,  // an installed file does not hold what its index says: install whole
    NotVerified,       // a fetched chunk is not what the index says, on every server
    FetchFailed,       // the servers did not deliver (the bytes fetched so far are kept)
    NoSpace,           // the disk filled up
    FileError,         // something else on disk
    Stopped,
};

struct PatchJob {
    std::string gameDir;     // the installed tree, ends in "/"
    std::string stagingDir;  // made empty by the caller, ends in "/"
    // Fetched bytes and the record of which ranges are in and checked: two files in the download
    // folder, removed by the caller when the patch is done with.
    std::string storePath;
    std::string recordPath;
    // Names what the kept bytes belong to: a record written for another patch is not used.
    std::string storeTag;
    PatchPlan plan;
    std::vector<ArchiveBatchFetch> sources;  // the archive on the primary server, then the fallback
    unsigned connections = 4;
    const std::atomic<bool>* stop = nullptr;
    // (bytes fetched or found kept so far, of plan.fetchBytes); from any worker, one at a time.
    std::function<void(uint64_t done, uint64_t total)> fetchProgress;
    // Once every range is in and checked, before the files are written; from the patch's thread.
    std::function<void(uint64_t fetchedBytes)> fetched;
    // (bytes written, of all files' bytes); from any worker, one at a time.
    std::function<void(uint64_t done, uint64_t total)> buildProgress;
};

struct PatchResult {
    PatchEnd end = PatchEnd::FileError;
    std::string why;            // for every end but Done
    uint64_t fetchedBytes = 0;  // from the servers in this run
    uint64_t keptBytes = 0;     // found kept from an earlier run and checked
};

// On a worker thread; the Scheduler's loop must run on another thread meanwhile.
PatchResult runPatch(const PatchJob& job);

// Removes the kept bytes and their record.
void discardPatchStore(const PatchJob& job);

const char* patchEndName(PatchEnd end);

}  // namespace veltrano
