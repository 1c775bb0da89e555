#pragma once
// How the archive of an update is to be had, decided from what is already on disk: the kept
// archive checked, the download resumed, or fetched whole. Pure, so that it reads as a table; the
// updater's stages only carry it out.

#include <cstdint>

namespace veltrano {

enum class FetchKind {
    CheckKept,  // a complete archive of this name is on disk: check its digest, fetch only on mismatch
    Resume,     // pieces of this archive's download are on disk: fetch only what they lack
    Full,       // fetch the whole archive
};

struct FetchInputs {
    uint64_t size = 0;           // the archive's size from the manifest
    bool hasDigest = false;      // the manifest names a digest to check a kept archive against
    bool keptComplete = false;   // a file of the archive's name and size is in the download folder
    uint64_t recordedBytes = 0;  // bytes of an interrupted download of it on disk
    bool firstAttempt = true;    // the first attempt of this run
    bool onFallback = false;     // attempts have moved to the fallback server
};

struct FetchPlan {
    FetchKind kind = FetchKind::Full;
    uint64_t bytesToFetch = 0;  // at most, for the space check
    // Extract entries while the archive arrives: only for a first, whole download, where the bytes
    // arrive in one pass.
    bool extractEarly = false;
};

FetchPlan planFetch(const FetchInputs& in);

}  // namespace veltrano
