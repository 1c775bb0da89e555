/*
 * Pure layout and text arithmetic for the launcher window: progress by phase, the fill inside the
 * track, layout scaling saturated at int limits, speed and size texts, the close-button hit test,
 * font choice, and reading the quit message's data type.
 */
#include "window/ViewMath.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "platform/FileUtils.h"

namespace veltrano {

namespace {
constexpr double kPhaseShare = 33.333;
}

std::string skinImagePath(const char* literal) {
    FileUtils* files = FileUtils::instance();
    return (files ? files->launcherDirectory() : std::string()) + literal;
}

// Each state is a phase of 33.333 points, and done/total fills the current one: state 1 with 50 of
// 200 gives 33.333 + 8.333 = 41.67. A zero total counts as 1, and state 3 or more reaches the cap.
float overallPercent(unsigned state, double total, double done) {
    if (total == 0) total = 1;
    double stepShare = done / total * kPhaseShare;
    float overall = static_cast<float>(state * kPhaseShare + stepShare);
    if (overall > 100) overall = 100;
    return overall;
}

unsigned fillWidth(int processWidth, float overall) {
    float width = static_cast<float>(processWidth) * (overall / 100);
    // A negative share (a progress report below the phase start) would wrap when converted.
    if (!(width > 0)) return 0;
    return static_cast<unsigned>(width);
}

SkinLayout skinLayoutFrom(const LauncherConfig& cfg) {
    SkinLayout l;
    l.processX = cfg.process_x();
    l.processY = cfg.process_y();
    l.processBgWidth = cfg.process_bg_width();
    l.processBgHeight = cfg.process_bg_height();
    l.processWidth = cfg.process_width();
    l.processHeight = cfg.process_height();
    l.closeX = cfg.close_btn_x();
    l.closeY = cfg.close_btn_y();
    l.closeWidth = cfg.close_btn_width();
    l.closeHeight = cfg.close_btn_height();
    return l;
}

double usableScale(double factor) {
    // Zero, negative, NaN and infinite factors all fall back to 1.0.
    return factor > 0 && std::isfinite(factor) ? factor : 1.0;
}

int scaleLength(int units, double factor) {
    // The value is rounded to nearest, then saturated: 15 units at 1.25 give 18.75, stored as 19.
    const double scaled = std::round(static_cast<double>(units) * usableScale(factor));
    if (scaled >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (scaled <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(scaled);
}

namespace {
// Start and size of a span at the window's scale, from its two scaled edges.
void scaleSpan(int& start, int& size, double factor) {
    // Scaling both edges and taking their difference keeps neighbouring spans touching. Start 5
    // and size 5 at 1.5 give start 8 and end 15, so size 7, where scaling 5 alone would give 8.
    // The edge sum uses long long so it cannot overflow.
    const long long end = static_cast<long long>(start) + size;
    const int scaledStart = scaleLength(start, factor);
    const int scaledEnd = scaleLength(static_cast<int>(std::clamp<long long>(end, INT_MIN, INT_MAX)), factor);
    start = scaledStart;
    size = static_cast<int>(
        std::clamp<long long>(static_cast<long long>(scaledEnd) - scaledStart, INT_MIN, INT_MAX));
}
}  // namespace

SkinLayout scaleLayout(const SkinLayout& layout, double factor) {
    SkinLayout l = layout;
    scaleSpan(l.processX, l.processBgWidth, factor);
    scaleSpan(l.processY, l.processBgHeight, factor);
    // The fill is centred in the track, so only its size scales.
    l.processWidth = scaleLength(layout.processWidth, factor);
    l.processHeight = scaleLength(layout.processHeight, factor);
    scaleSpan(l.closeX, l.closeWidth, factor);
    scaleSpan(l.closeY, l.closeHeight, factor);
    return l;
}

FillRect progressFill(const SkinLayout& layout, unsigned state, double total, double done) {
    FillRect r;
    // The spare room is halved with integer division: a track 320 wide with a fill of 300 puts the
    // fill 10 in from processX.
    r.x = layout.processX + (layout.processBgWidth - layout.processWidth) / 2;
    r.y = layout.processY + (layout.processBgHeight - layout.processHeight) / 2;
    r.width = fillWidth(layout.processWidth, overallPercent(state, total, done));
    r.height = layout.processHeight > 0 ? static_cast<unsigned>(layout.processHeight) : 0;
    return r;
}

float downloadSpeed(double done, uint64_t baseBytes, int64_t startTime, int64_t now) {
    // A clock at or before the start counts as 1 elapsed, avoiding a zero divisor. The baseBytes
    // present before this download are not counted as speed.
    int64_t elapsed = now > startTime ? now - startTime : 1;
    return static_cast<float>((done - static_cast<double>(baseBytes)) / static_cast<double>(elapsed));
}

std::string speedText(float bytesPerSecond) {
    char buf[64];
    // The test is strictly above 1048576: 2097152 shows as 2.0 Mb/S, while exactly 1048576 shows
    // as 1024.0 Kb/S.
    if (bytesPerSecond > 1048576)
        snprintf(buf, sizeof buf, "%0.1f Mb/S", bytesPerSecond / 1024 / 1024);
    else
        snprintf(buf, sizeof buf, "%0.1f Kb/S", bytesPerSecond / 1024);
    return buf;
}

std::string formatBytes(double bytes) {
    if (!(bytes >= 0)) bytes = 0;
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
        return buf;
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    double value = bytes / 1024;
    // Scaling stops at TiB, so 2048 TiB prints as 2048.0 TiB, and 1536 bytes print as 1.5 KiB.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::string patchingText(uint64_t toFetch, uint64_t archiveSize) {
    return "patching: " + formatBytes(static_cast<double>(toFetch)) + " of " +
           formatBytes(static_cast<double>(archiveSize)) + " to fetch";
}

const std::string* progressFormat(const std::vector<std::string>& texts, unsigned state) {
    // Fewer than four texts disable the line altogether. State 4 (the finish seen) gets a text
    // only from a fifth entry.
    if (texts.size() < 4 || state >= texts.size()) return nullptr;
    return &texts[state];
}

std::string formatProgressText(const std::string& format, double percent, const std::string& speed) {
    FormatArg p{FormatArg::Double};
    p.d = percent;
    FormatArg s{FormatArg::Text};
    s.s = speed.c_str();
    return checkedFormat(format, {p, s}, 99);
}

bool closeButtonHit(const SkinLayout& layout, int x, int y) {
    // Unsigned as the configuration values are; a point left of or above the window never hits.
    if (x < 0 || y < 0) return false;
    auto u = [](int v) { return static_cast<unsigned long long>(static_cast<unsigned>(v)); };
    // Both edges are inclusive, and sums are taken in unsigned long long so they cannot wrap:
    // closeX 400 with width 20 hits x from 400 through 420.
    unsigned long long left = u(layout.closeX), top = u(layout.closeY);
    return left <= u(x) && u(x) <= left + u(layout.closeWidth) && top <= u(y) &&
           u(y) <= top + u(layout.closeHeight);
}

std::string chooseFont(const std::vector<std::string>& installedFamilies, const std::string& preferred) {
    static const char* const kCandidates[] = {"微软雅黑", "宋体", "黑体", "楷体"};
    std::string remembered;
    // The preferred family wins as soon as it is seen installed. Otherwise the last installed
    // family matching any candidate is kept, so installed order decides, not candidate order.
    for (const std::string& family : installedFamilies) {
        if (!preferred.empty() && family == preferred) return preferred;
        for (const char* candidate : kCandidates) {
            if (family == candidate) {
                remembered = family;
                break;
            }
        }
    }
    return remembered.empty() ? std::string("Arial") : remembered;
}

// Leading spaces and one sign are skipped, digits are read up to the first other character, and
// overflow saturates: "  -42x" gives -42, and empty or non-numeric text gives 0.
long long parseDataType(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int digit = text[i] - '0';
        if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

bool isQuitRequest(uint64_t dwData, const std::string& processDataType) {
    // A negative data type wraps through the cast, so "-1" matches only a dwData with all bits
    // set.
    return dwData == static_cast<uint64_t>(parseDataType(processDataType));
}

}  // namespace veltrano
