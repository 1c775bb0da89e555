#pragma once
// The arithmetic behind what the launcher window shows, kept free of GTK so it can be checked alone.

#include <cstdint>
#include <string>
#include <vector>

#include "config/TextFormat.h"

namespace veltrano {

class LauncherConfig;

// The configured pixel places of the window's parts.
struct SkinLayout {
    int processX = 0, processY = 0, processBgWidth = 0, processBgHeight = 0;
    int processWidth = 0, processHeight = 0;
    int closeX = 0, closeY = 0, closeWidth = 0, closeHeight = 0;
};
SkinLayout skinLayoutFrom(const LauncherConfig& cfg);

// The configuration's places and sizes are in 96-DPI units; a window on a screen of another scale
// draws them multiplied by its factor (1.5 at 144 DPI), to the nearest pixel.
int scaleLength(int units, double factor);
// The layout at a window's scale. A part's edges are scaled and its size is the distance between
// them, so the close button drawn and its hit area cover the same pixels at every factor.
SkinLayout scaleLayout(const SkinLayout& layout, double factor);
// A factor the window can use: anything not above zero (or not a number) reads as 1.
double usableScale(double factor);

// A skin image: the launcher directory followed by the literal ("/res/bg.png"), "//" included.
std::string skinImagePath(const char* literal);

// Share of the whole run, a third per phase, as the window's 32-bit float; at most 100.
// A total of 0 counts as 1.
float overallPercent(unsigned state, double total, double done);

// Width of the visible part of the fill: the fill is cropped, never stretched.
unsigned fillWidth(int processWidth, float overall);

struct FillRect {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};
// The fill is centred in the track; halves drop their remainder.
FillRect progressFill(const SkinLayout& layout, unsigned state, double total, double done);

// Bytes per second since the download began; the elapsed time is at least one second.
float downloadSpeed(double done, uint64_t baseBytes, int64_t startTime, int64_t now);
// Exactly 1048576 bytes per second still reads in Kb/S.
std::string speedText(float bytesPerSecond);

// 1536 -> "1.5 KiB": KiB, MiB, GiB (and TiB) with one decimal; below 1024 plain bytes ("512 B").
std::string formatBytes(double bytes);
// What a patch fetches: "patching: 12.4 MiB of 1.0 GiB to fetch".
std::string patchingText(uint64_t toFetch, uint64_t archiveSize);

// The format for a window state, or null when no text is to be drawn: the list needs at least
// four entries and one for the state.
const std::string* progressFormat(const std::vector<std::string>& texts, unsigned state);

// The status line: percent and speed text through the checked format, at most 99 bytes.
std::string formatProgressText(const std::string& format, double percent, const std::string& speed);

// Whether a click at client point (x, y) hits the close button; every edge counts.
bool closeButtonHit(const SkinLayout& layout, int x, int y);

// The configured family when installed; else the last installed family that is one of the
// candidates; else "Arial".
std::string chooseFont(const std::vector<std::string>& installedFamilies, const std::string& preferred);

// Decimal reading of process_data_type: leading digits only, text without digits reads 0.
long long parseDataType(const std::string& text);
bool isQuitRequest(uint64_t dwData, const std::string& processDataType);

}  // namespace veltrano
