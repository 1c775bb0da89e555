/*
 * A table test of planFetch. Each row gives facts about an archive and what is on disk, then the
 * plan kind, byte count and early-extraction flag that must come back.
 */
#include "update/FetchPlan.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(FetchPlanTest, Table) {
    struct Row {
        const char* name;
        FetchInputs in;  // size, hasDigest, keptComplete, recordedBytes, firstAttempt, onFallback
        FetchKind kind;
        uint64_t toFetch;
        bool early;
    } rows[] = {
        {"nothing on disk", {1000, true, false, 0, true, false}, FetchKind::Full, 1000, true},
        {"a kept archive is checked", {1000, true, true, 0, true, false}, FetchKind::CheckKept, 0, false},
        {"without a digest it cannot be", {1000, false, true, 0, true, false}, FetchKind::Full, 1000, true},
        {"after a failed attempt it is not again",
         {1000, true, true, 0, false, false},
         FetchKind::Full,
         1000,
         false},
        {"pieces resume", {1000, true, false, 600, true, false}, FetchKind::Resume, 400, false},
        {"a record above the size", {1000, true, false, 5000, true, false}, FetchKind::Resume, 0, false},
        {"on the fallback", {1000, true, false, 0, true, true}, FetchKind::Full, 1000, false},
    };
    // Traced from the rows: a record of 600 of 1000 bytes resumes and fetches 400. A record of
    // 5000 still resumes but fetches 0 rather than a wrapped uint64_t. Only Full plans on a first
    // attempt off the fallback extract early.
    for (const Row& row : rows) {
        const FetchPlan plan = planFetch(row.in);
        EXPECT_EQ(plan.kind, row.kind) << row.name;
        EXPECT_EQ(plan.bytesToFetch, row.toFetch) << row.name;
        EXPECT_EQ(plan.extractEarly, row.early) << row.name;
    }
}

}  // namespace
}  // namespace veltrano
