/*
 * Checks the pure layout and text helpers behind the download window on fixed values, so every
 * expected number can be traced by hand. Covered are how far the progress fill reaches and where
 * it sits in its track, and how speeds, sizes and status strings are formatted and bounded. Also
 * covered are where the close button is hit, how a layout scales, which font family is picked and
 * how a quit request's type is read. Most tests start from the layout built by barLayout.
 */
#include "window/ViewMath.h"

#include <gtest/gtest.h>

#include <climits>

namespace veltrano {
namespace {

// A 411x25 track at (100,500) holding a 400x20 fill image, and a 30x20 close button at (1000,10);
// the odd difference of 11 pixels makes the centring remainder visible.
SkinLayout barLayout() {
    SkinLayout l;
    l.processX = 100;
    l.processY = 500;
    l.processBgWidth = 411;
    l.processBgHeight = 25;
    l.processWidth = 400;
    l.processHeight = 20;
    l.closeX = 1000;
    l.closeY = 10;
    l.closeWidth = 30;
    l.closeHeight = 20;
    return l;
}

// Each state counts a third (33.333 %) and the done share of total adds to it: state 1 with 500 of
// 1000 gives 49.9995 % of 400, truncated to 199; state 2 with nothing done gives 266, state 3
// gives 399, and state 4 reaches the full 400.
TEST(ProgressBar, WidthFollowsPhaseThirds) {
    SkinLayout l = barLayout();
    EXPECT_EQ(progressFill(l, 0, 0, 0).width, 0u);
    EXPECT_EQ(progressFill(l, 1, 1000, 500).width, 199u);
    EXPECT_EQ(progressFill(l, 2, 10, 0).width, 266u);
    EXPECT_EQ(progressFill(l, 3, 0, 0).width, 399u);
    EXPECT_EQ(progressFill(l, 4, 0, 0).width, 400u);
    // Beyond the last phase the bar never outgrows its image.
    EXPECT_EQ(progressFill(l, 2, 1, 5).width, 400u);
}

TEST(ProgressBar, FillIsCentredInTrackDroppingRemainders) {
    FillRect r = progressFill(barLayout(), 1, 0, 0);
    EXPECT_EQ(r.x, 105);  // (411 - 400) / 2 = 5
    EXPECT_EQ(r.y, 502);  // (25 - 20) / 2 = 2
    // The fill keeps the image's own height; only its width follows the progress.
    EXPECT_EQ(r.height, 20u);
}

// With total 0 the done share is taken over a total of one, so state 1 alone yields 33.333;
// fillWidth returns 0 for a negative share.
TEST(ProgressBar, ZeroTotalCountsAsOneAndNegativeShareDrawsNothing) {
    EXPECT_FLOAT_EQ(overallPercent(1, 0, 0), 33.333f);
    EXPECT_EQ(fillWidth(400, -3.0f), 0u);
}

// Up to 1048576 bytes per second the speed is divided by 1024 and shown in Kb/S (1024.0); one byte
// more switches to Mb/S over 1048576 (1.0); zero and negative values stay in Kb/S with their sign.
TEST(SpeedText, ThresholdIsStrictlyAboveOneMebibyte) {
    EXPECT_EQ(speedText(1048576.0f), "1024.0 Kb/S");
    EXPECT_EQ(speedText(1048577.0f), "1.0 Mb/S");
    EXPECT_EQ(speedText(0.0f), "0.0 Kb/S");
    EXPECT_EQ(speedText(-2048.0f), "-2.0 Kb/S");
}

// The speed is bytes minus base over the fourth argument minus the third: (3000 - 1000) / 10 =
// 200; an elapsed time of zero or less counts as one second, and fewer bytes than the base give a
// negative speed.
TEST(SpeedText, ElapsedTimeIsAtLeastOneSecond) {
    EXPECT_FLOAT_EQ(downloadSpeed(3000, 1000, 100, 110), 200.0f);
    EXPECT_FLOAT_EQ(downloadSpeed(3000, 1000, 100, 100), 2000.0f);
    EXPECT_FLOAT_EQ(downloadSpeed(3000, 1000, 120, 100), 2000.0f);
    EXPECT_FLOAT_EQ(downloadSpeed(5, 100, 0, 1), -95.0f);
}

// The unit is picked before rounding, so 1048575 bytes read 1024.0 KiB rather than 1.0 MiB, and
// 13002342 / 1048576 gives 12.4 MiB; a negative count reads as 0 B.
TEST(StatusText, SizesHaveOneDecimalInTheirUnitAndAPatchSaysWhatItFetches) {
    EXPECT_EQ(formatBytes(0), "0 B");
    EXPECT_EQ(formatBytes(1023), "1023 B");
    EXPECT_EQ(formatBytes(1536), "1.5 KiB");
    EXPECT_EQ(formatBytes(1048575), "1024.0 KiB");
    EXPECT_EQ(formatBytes(5.0 * 1024 * 1024 * 1024), "5.0 GiB");
    EXPECT_EQ(formatBytes(-4), "0 B");
    EXPECT_EQ(patchingText(13002342, uint64_t{1} << 30), "patching: 12.4 MiB of 1.0 GiB to fetch");
    EXPECT_EQ(patchingText(0, 700), "patching: 0 B of 700 B to fetch");
}

// A pointer into the list comes back only when it has at least four entries and the state indexes
// one: four entries refuse state 4, three refuse even state 0.
TEST(StatusText, SelectionNeedsFourEntriesAndOneForTheState) {
    std::vector<std::string> four = {"a", "b", "c", "d"};
    std::vector<std::string> five = {"a", "b", "c", "d", "e"};
    std::vector<std::string> three = {"a", "b", "c"};
    ASSERT_NE(progressFormat(four, 3), nullptr);
    EXPECT_EQ(*progressFormat(four, 3), "d");
    EXPECT_EQ(progressFormat(four, 4), nullptr);
    ASSERT_NE(progressFormat(five, 4), nullptr);
    EXPECT_EQ(*progressFormat(five, 4), "e");
    EXPECT_EQ(progressFormat(three, 0), nullptr);
}

// The result never passes 99 bytes: 150 characters of format are cut to 99, while text that fits
// is left whole.
TEST(StatusText, FormatsPercentAndSpeedWithinNinetyNineBytes) {
    EXPECT_EQ(formatProgressText("Downloading %0.1f%% %s", 49.5, "1.0 Mb/S"), "Downloading 49.5% 1.0 Mb/S");
    EXPECT_EQ(formatProgressText("Ready", 0, "x"), "Ready");
    std::string longFormat(150, 'x');
    EXPECT_EQ(formatProgressText(longFormat + "%s", 0, "y").size(), 99u);
    // The cut keeps whole characters: 98 bytes, then a 3-byte one that would end at 101.
    EXPECT_EQ(formatProgressText(std::string(98, 'a') + "\xE6\xB8\xB8", 0, "y"), std::string(98, 'a'));
    EXPECT_EQ(formatProgressText(std::string(96, 'a') + "\xE6\xB8\xB8", 0, "y"),
              std::string(96, 'a') + "\xE6\xB8\xB8");
}

TEST(StatusText, WidthAndPrecisionBeyondThreeDigitsAreShownNotComputed) {
    // Filled 33 times a second: a million digits would hold the window.
    for (const char* format : {"%.99999999f", "%99999999f", "%1000s", "%.1000s", "%0000001.0000001f"}) {
        // A width or precision of more than three digits makes the whole format come back as
        // written.
        EXPECT_EQ(formatProgressText(format, 1, "k"), format);
    }
    // Three digits are still honoured: 999 spaces of padding are cut to the first 99, so neither
    // the number nor the bar survives.
    EXPECT_EQ(formatProgressText("%999.0f|", 1, "k"), std::string(99, ' '));
    EXPECT_EQ(formatProgressText("%.3f %999s", 1, "k").substr(0, 7), "1.000  ");
}

TEST(StatusText, MismatchedConversionsAreShownNotRead) {
    // A text conversion where the percent belongs must not read the double as a pointer.
    EXPECT_EQ(formatProgressText("%s %s", 10, "k"), "k %s");
    // The integer conversion has no argument to take and stays as written, while %% still becomes
    // one percent sign.
    EXPECT_EQ(formatProgressText("%d%%", 10, "k"), "%d%");
    // Each argument is used once: the float and the text fill the first two conversions, and the
    // third has nothing left.
    EXPECT_EQ(formatProgressText("%f %s %s", 1, "k"), "1.000000 k %s");
    // Writing counts, star widths and positional arguments are never interpreted.
    EXPECT_EQ(formatProgressText("%n%*d%1$s", 1, "k"), "%n%*d%1$s");
    EXPECT_EQ(formatProgressText("tail %", 1, "k"), "tail %");
    // An embedded NUL is text, not a flag or a length modifier.
    EXPECT_EQ(formatProgressText(std::string("a%\0f", 4), 1, "k"), std::string("a%\0f", 4));
}

// The Int argument fills %05d, %s would need text and stays as written, and a 600-byte format is
// cut to the limit of 499.
TEST(CheckedFormat, IntegerConversionsTakeIntegersOnly) {
    FormatArg code{FormatArg::Int};
    code.i = 1101;
    EXPECT_EQ(checkedFormat("%05d|%x", {code}, 499), "01101|%x");
    EXPECT_EQ(checkedFormat("%s", {code}, 499), "%s");
    EXPECT_EQ(checkedFormat(std::string(600, 'e'), {code}, 499).size(), 499u);
}

// All four edges are inclusive: x from 1000 to closeX + closeWidth = 1030 and y from 10 to 30 hit,
// one pixel past any edge misses.
TEST(CloseButton, EveryEdgeIsInside) {
    SkinLayout l = barLayout();
    EXPECT_TRUE(closeButtonHit(l, 1000, 10));
    EXPECT_TRUE(closeButtonHit(l, 1030, 30));
    EXPECT_TRUE(closeButtonHit(l, 1015, 20));
    EXPECT_FALSE(closeButtonHit(l, 1031, 20));
    EXPECT_FALSE(closeButtonHit(l, 1015, 31));
    EXPECT_FALSE(closeButtonHit(l, 999, 20));
    EXPECT_FALSE(closeButtonHit(l, 1015, 9));
    EXPECT_FALSE(closeButtonHit(l, -1, -1));
}

// Positions and far edges are scaled and rounded apart, a length being the difference of its
// scaled edges: at 1.5 the track runs from 150 to round(766.5) = 767, so 617 wide, and the fill x
// is 150 + (617 - 600) / 2 = 158.
TEST(ScaledLayout, EdgesScaleSoTheDrawnCloseButtonIsWhereItIsHit) {
    SkinLayout l = barLayout();
    l.closeX = 1001;
    l.closeY = 11;
    l.closeWidth = 31;
    l.closeHeight = 21;
    struct Row {
        double factor;
        int trackX, trackW, trackY, trackH, fillW, fillH, closeX, closeW, closeY, closeH, fillX;
    };
    // At 1.5 the close button's edges 1001 and 1032 land on 1502 and 1548: 46 pixels wide, where
    // the width scaled alone (46.5) would round to 47 and reach a pixel past its right edge.
    const Row rows[] = {
        {1.0, 100, 411, 500, 25, 400, 20, 1001, 31, 11, 21, 105},
        {1.5, 150, 617, 750, 38, 600, 30, 1502, 46, 17, 31, 158},
        {2.0, 200, 822, 1000, 50, 800, 40, 2002, 62, 22, 42, 211},
        // A factor the window cannot use leaves the layout as configured.
        {0.0, 100, 411, 500, 25, 400, 20, 1001, 31, 11, 21, 105},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.factor);
        const SkinLayout s = scaleLayout(l, row.factor);
        EXPECT_EQ(s.processX, row.trackX);
        EXPECT_EQ(s.processBgWidth, row.trackW);
        EXPECT_EQ(s.processY, row.trackY);
        EXPECT_EQ(s.processBgHeight, row.trackH);
        EXPECT_EQ(s.processWidth, row.fillW);
        EXPECT_EQ(s.processHeight, row.fillH);
        EXPECT_EQ(s.closeX, row.closeX);
        EXPECT_EQ(s.closeWidth, row.closeW);
        EXPECT_EQ(s.closeY, row.closeY);
        EXPECT_EQ(s.closeHeight, row.closeH);
        // State 4 fills the whole scaled image, so x and width check the centring at each factor.
        EXPECT_EQ(progressFill(s, 4, 1, 1).x, row.fillX);
        EXPECT_EQ(progressFill(s, 4, 1, 1).width, static_cast<unsigned>(row.fillW));
        // The hit area ends on the scaled edge of the configured one, as the picture does.
        EXPECT_TRUE(closeButtonHit(s, row.closeX + row.closeW, row.closeY + row.closeH));
        EXPECT_FALSE(closeButtonHit(s, scaleLength(1032, row.factor) + 1, row.closeY));
    }
}

// An exact match of the preferred family among the installed ones wins; otherwise the last
// installed family the function counts as a candidate; otherwise Arial.
TEST(FontChoice, PreferredWinsThenLastCandidateThenArial) {
    EXPECT_EQ(chooseFont({"DejaVu Sans", "宋体", "Noto"}, "Noto"), "Noto");
    // The preferred family wins even when a candidate came first.
    EXPECT_EQ(chooseFont({"宋体", "Noto"}, "Noto"), "Noto");
    // A later installed candidate replaces an earlier one, whatever the candidates' order.
    EXPECT_EQ(chooseFont({"黑体", "微软雅黑", "宋体"}, "Missing"), "宋体");
    EXPECT_EQ(chooseFont({"楷体", "DejaVu Sans"}, ""), "楷体");
    // DejaVu Sans alone is no candidate, so the fallback applies, as it does for an empty list.
    EXPECT_EQ(chooseFont({"DejaVu Sans"}, ""), "Arial");
    EXPECT_EQ(chooseFont({}, "Noto"), "Arial");
    // Names compare exactly.
    EXPECT_EQ(chooseFont({"noto"}, "Noto"), "Arial");
}

// The configured type is read as a decimal after leading spaces and up to the first other
// character, so " 77abc" is 77 and "none" or empty is 0; parseDataType keeps the sign and
// saturates at LLONG_MAX.
TEST(CopyDataQuit, ComparesWithDecimalReadingOfTheConfiguredType) {
    EXPECT_TRUE(isQuitRequest(1234, "1234"));
    EXPECT_FALSE(isQuitRequest(1235, "1234"));
    EXPECT_TRUE(isQuitRequest(77, " 77abc"));
    EXPECT_TRUE(isQuitRequest(0, "none"));
    EXPECT_TRUE(isQuitRequest(0, ""));
    EXPECT_FALSE(isQuitRequest(1, ""));
    EXPECT_EQ(parseDataType("-5"), -5);
    EXPECT_EQ(parseDataType("99999999999999999999999"), LLONG_MAX);
}

}  // namespace
}  // namespace veltrano
