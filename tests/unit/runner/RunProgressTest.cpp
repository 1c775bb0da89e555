#include "runner/RunProgress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "update/Updater.h"

using namespace veltrano;

TEST(RunProgress, EveryOutcomeHasItsOwnExitStatus) {
    std::set<int> statuses;
    for (int code : {Updater::Ok, Updater::VerFileFailed, Updater::DownloadFailed, Updater::DecompressFailed,
                     Updater::VersionMismatch, Updater::GameDirInvalid}) {
        statuses.insert(exitStatusForCode(code));
        EXPECT_STRNE(describeCode(code), "unknown outcome") << code;
    }
    EXPECT_EQ(statuses.size(), 6u);
    EXPECT_EQ(exitStatusForCode(Updater::Ok), 0);
    EXPECT_EQ(exitStatusForCode(1101), kExitVerFileFailed);
    EXPECT_EQ(exitStatusForCode(1113), kExitVersionMismatch);
    EXPECT_EQ(exitStatusForCode(Updater::Progress), kExitInternal);
    EXPECT_EQ(exitStatusForCode(4242), kExitInternal);
}

TEST(RunProgress, Durations) {
    EXPECT_EQ(formatDuration(0), "0:00");
    EXPECT_EQ(formatDuration(61.4), "1:01");
    EXPECT_EQ(formatDuration(3725), "1:02:05");
    EXPECT_EQ(formatDuration(-1), "--:--");
    EXPECT_EQ(formatDuration(NAN), "--:--");
    EXPECT_EQ(formatDuration(INFINITY), "--:--");
}

TEST(RunProgress, PercentAndTimeLeftPerPhase) {
    ProgressView download{Updater::Download, 1000, 250, 50};
    EXPECT_DOUBLE_EQ(progressPercent(download), 25);
    EXPECT_DOUBLE_EQ(secondsLeft(download), 15);
    download.bytesPerSecond = 0;
    EXPECT_LT(secondsLeft(download), 0);
    // Installing counts the bytes written.
    EXPECT_DOUBLE_EQ(progressPercent(ProgressView{Updater::Decompress, 4000, 4000, -1}), 100);
    EXPECT_DOUBLE_EQ(progressPercent(ProgressView{Updater::Decompress, 4000, 1000, -1}), 25);
    EXPECT_DOUBLE_EQ(progressPercent(ProgressView{Updater::Decompress, 4000, 0, -1}), 0);
    EXPECT_LT(secondsLeft(ProgressView{Updater::Decompress, 4, 0, 100}), 0);
    EXPECT_DOUBLE_EQ(progressPercent(ProgressView{Updater::Download, 0, 10, -1}), 0);
    EXPECT_DOUBLE_EQ(progressPercent(ProgressView{Updater::Download, 10, 20, -1}), 100);
    EXPECT_DOUBLE_EQ(progressPercent(ProgressView{Updater::Finish, 0, 0, -1}), 100);
}

TEST(RunProgress, TextAndJsonLines) {
    ProgressView v{Updater::Download, 100.0 * 1024 * 1024, 25.0 * 1024 * 1024, 5.0 * 1024 * 1024};
    EXPECT_EQ(progressText(v), "downloading  25.0%  25.0 MiB / 100.0 MiB  5.0 MiB/s  0:15 left");
    EXPECT_EQ(progressJson(v),
              "{\"event\":\"progress\",\"phase\":\"downloading\",\"total\":104857600,\"done\":26214400,"
              "\"percent\":25.0,\"bytesPerSecond\":5242880,\"secondsLeft\":15}");
    // Installing has no speed: its bytes come at the disk's pace.
    const ProgressView installing{Updater::Decompress, 8.0 * 1024 * 1024, 2.0 * 1024 * 1024,
                                  5.0 * 1024 * 1024};
    EXPECT_EQ(progressText(installing), "installing   25.0%  2.0 MiB / 8.0 MiB");
    EXPECT_EQ(progressJson(installing),
              "{\"event\":\"progress\",\"phase\":\"installing\",\"total\":8388608,\"done\":2097152,"
              "\"percent\":25.0}");
    // A patch counts the bytes it fetches and says how few of the archive's they are.
    ProgressView patch{Updater::Download, 13002342, 6501171, 1024.0 * 1024};
    patch.patching = true;
    patch.toFetch = 13002342;
    patch.archiveSize = uint64_t{1} << 30;
    EXPECT_EQ(progressText(patch),
              "patching: 12.4 MiB of 1.0 GiB to fetch  50.0%  6.2 MiB / 12.4 MiB  1.0 MiB/s  0:06 left");
    EXPECT_EQ(progressJson(patch),
              "{\"event\":\"progress\",\"phase\":\"downloading\",\"total\":13002342,\"done\":6501171,"
              "\"percent\":50.0,\"bytesPerSecond\":1048576,\"secondsLeft\":6,\"patching\":true,"
              "\"toFetch\":13002342,\"archiveSize\":1073741824}");
    EXPECT_EQ(progressText(ProgressView{Updater::CheckVersion, 0, 0, -1}), "checking");
}

TEST(RunProgress, JsonStringsEscapeControlsAndQuotes) {
    EXPECT_EQ(jsonString("a\"b\\c\n\t\x01 é"), "\"a\\\"b\\\\c\\n\\t\\u0001 é\"");
    EXPECT_EQ(jsonString(""), "\"\"");
}
