#pragma once
// Compares an installed game folder with the release index of its version, and mends what differs by
// fetching only the entries concerned from the archive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/ReleaseIndex.h"

namespace veltrano {

enum class CheckDepth {
    Quick,  // names and sizes; nothing is read
    Full,   // also the SHA-256 of every file of the right size, and files the index does not name
};

struct InstallCheck {
    bool ok = false;      // false: the folder could not be compared (problem says why)
    std::string problem;  // set when !ok
    // Entry names as the index spells them, sorted; unexpected names are relative to the folder.
    std::vector<std::string> missing;     // absent, or not a regular file (not a real folder for "x/")
    std::vector<std::string> damaged;     // wrong size or digest
    std::vector<std::string> unexpected;  // files and links the index does not name (full check only)

    bool whole() const { return ok && missing.empty() && damaged.empty() && unexpected.empty(); }
};

// gameDir ends in "/". Names the extraction would refuse make the check fail before anything is
// looked at; a name is never followed through a link, neither the file itself nor a folder on its
// way. A link where the index names a file counts as whole when its target text has the entry's
// content, as the extraction makes link entries. The full check hashes on every core.
InstallCheck checkInstall(const std::string& gameDir, const ReleaseIndex& index, CheckDepth depth);

// Hands bytes of the archive over in order; false stops the transfer.
using ArchiveBytesSink = std::function<bool(const char* data, size_t size)>;
// Fetches archive bytes first..last (inclusive) into sink. False with *why when they did not all come.
using ArchiveRangeFetch =
    std::function<bool(uint64_t first, uint64_t last, const ArchiveBytesSink& sink, std::string* why)>;

struct InstallRepair {
    std::vector<std::string> mended;   // entries written anew
    std::vector<std::string> removed;  // unexpected files removed
    std::vector<std::string> failed;   // "NAME: why" for each entry or file left as it was

    bool whole() const { return failed.empty(); }
};

// Writes the missing and damaged entries of found anew, each from its bytes in the archive, trying
// the sources in turn; then removes the unexpected files. An entry's content must match the index's
// digest; it goes to a file beside its name that is renamed into place, so a failed entry leaves the
// installed file as it was.
InstallRepair repairInstall(const std::string& gameDir, const ReleaseIndex& index, const InstallCheck& found,
                            const std::vector<ArchiveRangeFetch>& sources);

// Ranges of the archive at url by HTTP range requests, one at a time. Without stop, for the thread
// that drives the Scheduler: it waits for each answer while ticking it. With stop, for a worker while
// that thread runs its loop: the requests are made there, and setting stop ends the wait (the range
// then fails as stopped).
ArchiveRangeFetch httpArchiveRanges(const std::string& url, const std::atomic<bool>* stop = nullptr);

}  // namespace veltrano
