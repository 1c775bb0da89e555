#pragma once
// How a run of the update engine is shown on a terminal or to scripts, and how its outcome maps
// to the headless runner's exit status.

#include <cstdint>
#include <string>

#include "window/ViewMath.h"

namespace veltrano {

// Exit statuses of veltrano-update.
enum RunExitStatus : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitConfig = 2,             // launcher.cfg missing or not a JSON object
    kExitVerFileFailed = 3,      // 1101
    kExitDownloadFailed = 4,     // 1102
    kExitDecompressFailed = 5,   // 1106
    kExitVersionMismatch = 6,    // 1113
    kExitGameDirInvalid = 7,     // 1120
    kExitGameStartFailed = 8,    // the login was handed over but the game did not start
    kExitStalled = 9,            // nothing happened for the stall timeout
    kExitAlreadyRunning = 10,    // another launcher holds the single-instance lock
    kExitInternal = 11,          // an outcome code this runner does not know
    kExitNoDiskSpace = 12,       // 1121
    kExitNotVerified = 13,       // 1122
    kExitGameDiffers = 14,       // --verify found differences, or --repair could not mend them all
    kExitNoInstalledIndex = 15,  // no verified index of the installed game
};

// Exit status for an outcome code of the Updater (0 for Ok).
int exitStatusForCode(int code);
// One-line explanation of an outcome code for people.
const char* describeCode(int code);
// "checking", "downloading", "installing", "finished" for the Updater states 0..3.
const char* phaseName(int state);

// Whole seconds as "m:ss" or "h:mm:ss"; negative or not finite gives "--:--".
std::string formatDuration(double seconds);
// Text for a JSON string value, quotes included.
std::string jsonString(const std::string& text);

// What a progress display knows at one moment.
struct ProgressView {
    int state = 0;
    double total = 0;            // bytes to fetch, or to write while installing
    double done = 0;             // bytes fetched, or written
    double bytesPerSecond = -1;  // downloads only; negative when unknown
    // A patch fetches only byte ranges: toFetch of the archive's archiveSize bytes.
    bool patching = false;
    uint64_t toFetch = 0;
    uint64_t archiveSize = 0;
};

// Completion in percent, 0..100: bytes fetched of those to fetch, or written of those to write.
double progressPercent(const ProgressView& view);
// Seconds left at the current speed; negative when unknown.
double secondsLeft(const ProgressView& view);
// "downloading  42.0%  420.0 MiB / 1000.0 MiB  50.0 MiB/s  0:11 left" and the like; a patch's
// download begins "patching: 12.4 MiB of 1.0 GiB to fetch".
std::string progressText(const ProgressView& view);
// One JSON object for scripts: {"event":"progress","phase":...,"total":...,"done":...,...}.
std::string progressJson(const ProgressView& view);

}  // namespace veltrano
