/*
 * Turns the shared updater snapshot into what the window draws and does each tick. The updater
 * thread only stores into the atomics, while frame() and poll() read them on the window's thread.
 * They use compare-exchange to mark a finish or an error as seen, so each is acted on once.
 */
#include "window/ProgressModel.h"

#include <cstdio>
#include <utility>

namespace veltrano {

void UpdaterSnapshot::store(unsigned newState, int newCode, double newTotal, double newDone) {
    total.store(newTotal);
    done.store(newDone);
    state.store(newState);
    code.store(newCode);
}

ProgressModel::ProgressModel(const SkinLayout& layout, std::vector<std::string> texts)
    : layout_(layout), texts_(std::move(texts)) {}

ViewFrame ProgressModel::frame(int64_t now, int64_t downloadStartTime, uint64_t baseBytes,
                               const FetchFacts& fetch) {
    double total = snapshot_.total.load();
    if (total == 0) {
        // Stored back as the window always did; a report arriving meanwhile keeps its own total.
        double expected = 0;
        snapshot_.total.compare_exchange_strong(expected, 1.0);
        total = 1;
    }
    double done = snapshot_.done.load();
    unsigned state = snapshot_.state.load();

    ViewFrame f;
    f.fill = progressFill(layout_, state, total, done);
    if (const std::string* format = progressFormat(texts_, state)) {
        const bool downloading = state == kDownloadState;
        if (downloading)
            speedText_ = veltrano::speedText(downloadSpeed(done, baseBytes, downloadStartTime, now));
        double percent = done / total * 100;
        // done can exceed total, and 210 of 200 would read 105%, so the text caps at 100.
        if (percent > 100) percent = 100;
        f.hasText = true;
        if (downloading && fetch.patching) {
            char figures[64];
            std::snprintf(figures, sizeof figures, "   %.0f%%   ", percent);
            f.text = patchingText(fetch.toFetch, fetch.archiveSize) + figures + speedText_;
        } else {
            // The bytes written while installing come at the disk's pace, not the line's.
            f.text = formatProgressText(*format, percent, downloading ? speedText_ : std::string());
        }
    }
    return f;
}

ProgressModel::PollResult ProgressModel::poll(int64_t now) {
    PollResult r;
    unsigned finish = 3;
    // Only a raw finish state 3 becomes 4, so downloadComplete is returned once per finish.
    if (snapshot_.state.compare_exchange_strong(finish, kFinishSeen)) r.downloadComplete = true;

    int code = snapshot_.code.load();
    if (code > kErrorShown) {
        // Exchanged rather than stored, so a second error arriving meanwhile is not lost.
        if (snapshot_.code.compare_exchange_strong(code, kErrorShown)) r.errorCode = code;
    } else if (code == 1) {
        // While code is 1, a report falls due once more than 9 units of now have passed. First
        // seen at 100, the next report comes at 110, since 109 - 100 is not above 9.
        if (lastSpeedReport_ == 0) lastSpeedReport_ = now;
        if (now - lastSpeedReport_ > 9) {
            lastSpeedReport_ = now;
            r.speedReport = true;
        }
    }
    return r;
}

}  // namespace veltrano
