/*
 * Turns the updater's numeric results into process exit statuses and one-line descriptions, and
 * renders a ProgressView either as a human-readable line or as a JSON progress event.
 * progressPercent and secondsLeft are shared by both renderers, so the text line and the JSON
 * event always report the same figures. Each mapping handles only the Updater codes and states it
 * names; any other value falls through to a catch-all answer instead of failing.
 */
#include "runner/RunProgress.h"

#include <cmath>
#include <cstdio>

#include "update/Updater.h"

namespace veltrano {

// Maps each named Updater outcome to its exit constant; any unlisted code, including future ones,
// becomes kExitInternal.
int exitStatusForCode(int code) {
    switch (code) {
        case Updater::Ok:
            return kExitOk;
        case Updater::VerFileFailed:
            return kExitVerFileFailed;
        case Updater::DownloadFailed:
            return kExitDownloadFailed;
        case Updater::DecompressFailed:
            return kExitDecompressFailed;
        case Updater::VersionMismatch:
            return kExitVersionMismatch;
        case Updater::GameDirInvalid:
            return kExitGameDirInvalid;
        case Updater::NoDiskSpace:
            return kExitNoDiskSpace;
        case Updater::NotVerified:
            return kExitNotVerified;
        default:
            return kExitInternal;
    }
}

// Gives one fixed sentence per outcome for messages. Codes with no case get "unknown outcome",
// never a null pointer.
const char* describeCode(int code) {
    switch (code) {
        case Updater::Ok:
            return "the game is up to date";
        case Updater::VerFileFailed:
            return "no usable version manifest from the update server";
        case Updater::DownloadFailed:
            return "the game archive could not be downloaded with a matching digest";
        case Updater::DecompressFailed:
            return "the game archive could not be extracted";
        case Updater::VersionMismatch:
            return "the installed game does not carry the offered version";
        case Updater::GameDirInvalid:
            return "\"game_dir\" in launcher.cfg is not a dedicated sub-directory";
        case Updater::NoDiskSpace:
            return "not enough free disk space for the update";
        case Updater::NotVerified:
            return "the update could not be verified";
        default:
            return "unknown outcome";
    }
}

// States with no case print "unknown" in both the text and the JSON forms.
const char* phaseName(int state) {
    switch (state) {
        case Updater::CheckVersion:
            return "checking";
        case Updater::Download:
            return "downloading";
        case Updater::Decompress:
            return "installing";
        case Updater::Finish:
            return "finished";
        default:
            return "unknown";
    }
}

std::string formatDuration(double seconds) {
    // Negative, NaN, infinite or absurdly large values print "--:--". This covers the -1 that
    // secondsLeft returns when no estimate exists, and the upper bound keeps the hour field to at
    // most five digits.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 359999999) return "--:--";
    // Rounds before splitting into fields, so 59.6 s becomes 60 and prints "1:00" rather than
    // "0:60".
    long long s = std::llround(seconds);
    char buf[32];
    // Hours appear only from one hour up: 3725 s prints "1:02:05" and 125 s prints "2:05".
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

// Returns text as a quoted JSON string literal. Bytes from 0x80 up are copied unchanged, so UTF-8
// text passes through intact.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

double progressPercent(const ProgressView& view) {
    // A finished run reports 100 even if done and total were never filled in.
    if (view.state == Updater::Finish) return 100;
    // Written as a negated comparison so that a NaN total, as well as zero or a negative one,
    // yields 0 instead of dividing.
    if (!(view.total > 0)) return 0;
    // For example, done 50 of total 200 gives 25. The result is then clamped into 0..100 in case
    // done overshoots total.
    double p = 100.0 * view.done / view.total;
    return p < 0 ? 0 : p > 100 ? 100 : p;
}

double secondsLeft(const ProgressView& view) {
    // Returns -1 (no estimate) outside downloading or while the speed or total is unknown, zero or
    // NaN.
    if (view.state != Updater::Download || !(view.bytesPerSecond > 0) || !(view.total > 0)) return -1;
    double left = view.total - view.done;
    // For example, total 1000, done 400 at 100 bytes/s leaves 6 seconds. Overshoot gives 0, not a
    // negative time.
    return left <= 0 ? 0 : left / view.bytesPerSecond;
}

std::string progressText(const ProgressView& view) {
    char buf[256];
    const char* phase = phaseName(view.state);
    if (view.state == Updater::Download) {
        // A negative speed means none has been measured yet, so "--" is printed.
        std::string speed = view.bytesPerSecond >= 0 ? formatBytes(view.bytesPerSecond) + "/s" : "--";
        const std::string lead = view.patching ? patchingText(view.toFetch, view.archiveSize) : "";
        // The phase column is padded to 11 characters so successive lines stay aligned. While
        // patching, the patching lead text takes the place of the plain phase name.
        std::snprintf(buf, sizeof buf, "%-11s %5.1f%%  %s / %s  %s  %s left",
                      view.patching ? lead.c_str() : phase, progressPercent(view),
                      formatBytes(view.done).c_str(), formatBytes(view.total).c_str(), speed.c_str(),
                      formatDuration(secondsLeft(view)).c_str());
    } else if (view.state == Updater::Decompress) {
        std::snprintf(buf, sizeof buf, "%-11s %5.1f%%  %s / %s", phase, progressPercent(view),
                      formatBytes(view.done).c_str(), formatBytes(view.total).c_str());
    } else {
        // Checking and finished phases have no byte counts, so only the phase name is printed.
        std::snprintf(buf, sizeof buf, "%s", phase);
    }
    return buf;
}

std::string progressJson(const ProgressView& view) {
    char buf[320];
    // Every event carries phase, total, done and percent. Byte counts are printed with %.0f as
    // whole numbers.
    std::snprintf(buf, sizeof buf,
                  "{\"event\":\"progress\",\"phase\":\"%s\",\"total\":%.0f,\"done\":%.0f,\"percent\":%.1f",
                  phaseName(view.state), view.total, view.done, progressPercent(view));
    std::string out = buf;
    // Only downloads add speed and time left. An unknown speed and a missing estimate both appear
    // as -1.
    if (view.state == Updater::Download) {
        std::snprintf(buf, sizeof buf, ",\"bytesPerSecond\":%.0f,\"secondsLeft\":%.0f",
                      view.bytesPerSecond >= 0 ? view.bytesPerSecond : -1.0, secondsLeft(view));
        out += buf;
        // The patching fields are added only when patching, so consumers must treat them as
        // optional.
        if (view.patching) {
            std::snprintf(buf, sizeof buf, ",\"patching\":true,\"toFetch\":%llu,\"archiveSize\":%llu",
                          static_cast<unsigned long long>(view.toFetch),
                          static_cast<unsigned long long>(view.archiveSize));
            out += buf;
        }
    }
    // The same buffer was reused for each fragment, so the closing brace is added to the
    // accumulated string.
    return out + "}";
}

}  // namespace veltrano
