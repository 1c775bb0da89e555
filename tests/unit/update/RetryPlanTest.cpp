/*
 * Checks the retry plan that decideRetry builds from a server policy, the attempt counts and the
 * kind of failure, and how Updater turns a finished Outcome into a state and a code. A table fixes
 * each step and pause. A simulated run chains decisions as a caller would: the per-server count
 * restarts on moving to the fallback while the total keeps counting. The last test checks which
 * HTTP statuses kindOfHttpStatus sends on at once.
 */
#include "update/RetryPlan.h"

#include <gtest/gtest.h>

#include "update/Updater.h"

namespace veltrano {
namespace {

// One case: the inputs handed to decideRetry, with the step and base pause it must return; name
// labels any failing check.
struct Row {
    const char* name;
    ServerPolicy policy;
    AttemptState state;  // onFallback, hasFallback, attempts on this server, attempts in all
    FailureKind kind;
    NextStep step;
    double pause;
};

// Short aliases keep each row on one line; R, N and G serve every table below.
constexpr FailureKind R = FailureKind::Retry, N = FailureKind::NextServer, G = FailureKind::GiveUp;
constexpr NextStep Same = NextStep::SameServer, Fallback = NextStep::Fallback, End = NextStep::GiveUp;

// Down the manifest rows the pauses double with the total count, 0.5, 1, 2, 4, and a step that
// ends the run pauses 0. A NextServer failure moves on with no pause, while the third passing
// failure moves on after 2.
TEST(RetryPlanTest, Table) {
    const Row rows[] = {
        // Passing failures keep the attempt counts (3 + 2 for the manifest, 3 + 3 for the archive)
        // and wait longer each time.
        {"manifest, first failure", kManifestPolicy, {false, true, 1, 1}, R, Same, 0.5},
        {"manifest, second failure", kManifestPolicy, {false, true, 2, 2}, R, Same, 1},
        {"manifest, third moves on", kManifestPolicy, {false, true, 3, 3}, R, Fallback, 2},
        {"manifest fallback, first", kManifestPolicy, {true, true, 1, 4}, R, Same, 4},
        {"manifest fallback, second ends", kManifestPolicy, {true, true, 2, 5}, R, End, 0},
        {"archive fallback, second", kArchivePolicy, {true, true, 2, 5}, R, Same, 4},
        {"archive fallback, third ends", kArchivePolicy, {true, true, 3, 6}, R, End, 0},
        // Without a fallback its attempts stay on the primary.
        {"no fallback, third", kManifestPolicy, {false, false, 3, 3}, R, Same, 2},
        {"no fallback, fifth ends", kManifestPolicy, {false, false, 5, 5}, R, End, 0},
        // A permanent answer moves on at once, and ends the run where there is nowhere to go.
        {"404 on the primary", kArchivePolicy, {false, true, 1, 1}, N, Fallback, 0},
        {"404 on the fallback", kArchivePolicy, {true, true, 1, 2}, N, End, 0},
        {"404 without fallback", kArchivePolicy, {false, false, 1, 1}, N, End, 0},
        // Nothing another attempt could change.
        {"disk full", kArchivePolicy, {false, true, 1, 1}, G, End, 0},
    };
    for (const Row& row : rows) {
        const RetryDecision d = decideRetry(row.policy, row.state, row.kind);
        EXPECT_EQ(d.step, row.step) << row.name;
        EXPECT_DOUBLE_EQ(d.pause, row.pause) << row.name;
    }
}

TEST(RetryPlanTest, AServerThatStaysDownEndsTheManifestPhaseWithinTenSeconds) {
    // Five attempts, each pause at its longest jitter.
    AttemptState state{false, true, 0, 0};
    double waited = 0;
    for (;;) {
        ++state.attempts;
        ++state.total;
        const RetryDecision d = decideRetry(kManifestPolicy, state, FailureKind::Retry);
        if (d.step == NextStep::GiveUp) break;
        // Only steps that try again wait: four pauses, 0.5 + 1 + 2 + 4 = 7.5 s before jitter,
        // which at its longest must stay within 10 s.
        waited += jittered(d.pause, 1.0);
        // The per-server count restarts but the total carries: total 3 becomes {true, true, 0, 3},
        // then attempt 1 of total 4 waits 4, and attempt 2 of total 5 ends.
        if (d.step == NextStep::Fallback) state = {true, true, 0, state.total};
    }
    EXPECT_EQ(state.total, 5u);
    EXPECT_LE(waited, 10.0);
    // A server back within 2.5 s is asked again after that, whatever the jitter.
    EXPECT_GT(jittered(0.5, 0) + jittered(1, 0) + jittered(2, 0) + jittered(4, 0), 2.5);
}

// The stage picks the state and the reason picks the code. DiskFull is NoDiskSpace in Download and
// Extract alike, NotVerified keeps its code across stages, and Install reports as Decompress.
TEST(RetryPlanTest, OutcomesMapToTheRunsCodes) {
    struct {
        Outcome outcome;
        Updater::UpdaterState state;
        Updater::UpdaterCode code;
    } rows[] = {
        {Outcome::success(), Updater::Finish, Updater::Ok},
        {Outcome::failure(R, Stage::Manifest, Reason::Transport, 7, ""), Updater::CheckVersion,
         Updater::VerFileFailed},
        {Outcome::failure(N, Stage::Download, Reason::HttpStatus, 404, ""), Updater::Download,
         Updater::DownloadFailed},
        {Outcome::failure(G, Stage::Download, Reason::DiskFull, 28, ""), Updater::Download,
         Updater::NoDiskSpace},
        {Outcome::failure(G, Stage::Extract, Reason::DiskFull, 28, ""), Updater::Decompress,
         Updater::NoDiskSpace},
        {Outcome::failure(G, Stage::Extract, Reason::ArchiveDamaged, 0, ""), Updater::Decompress,
         Updater::DecompressFailed},
        {Outcome::failure(G, Stage::Install, Reason::VersionMismatch, 0, ""), Updater::Decompress,
         Updater::VersionMismatch},
        {Outcome::failure(G, Stage::Configuration, Reason::GameDirInvalid, 0, ""), Updater::CheckVersion,
         Updater::GameDirInvalid},
        {Outcome::failure(G, Stage::Manifest, Reason::NotVerified, 0, ""), Updater::CheckVersion,
         Updater::NotVerified},
        {Outcome::failure(G, Stage::Extract, Reason::NotVerified, 0, ""), Updater::Decompress,
         Updater::NotVerified},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Updater::codeFor(row.outcome), row.code) << row.outcome.describe();
        EXPECT_EQ(Updater::stateFor(row.outcome), row.state) << row.outcome.describe();
    }
}

TEST(RetryPlanTest, HttpStatusesThatDoNotHealMoveOn) {
    // Client errors that would repeat the same answer map to N; timeouts, throttling and server
    // errors map to R.
    for (long status : {400L, 403L, 404L, 410L, 416L}) EXPECT_EQ(kindOfHttpStatus(status), N) << status;
    for (long status : {408L, 429L, 500L, 502L, 503L, 504L}) EXPECT_EQ(kindOfHttpStatus(status), R) << status;
}

}  // namespace
}  // namespace veltrano
