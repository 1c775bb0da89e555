/*
 * Checks how DownloadFile::create splits a file of a given size into numbered inclusive byte
 * ranges, how HTTPRequest::encodePostFields builds a form body from key and value pairs, and when
 * a PlanRecord's saved per-range counts are accepted. The range tests read segments() right after
 * creation, so each expects every range undone and nothing downloaded yet. The PlanRecord test
 * writes counts into a record's text at its slot offsets and reads them back, then spoils the text
 * case by case.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/DownloadFile.h"
#include "net/DownloadPlan.h"
#include "net/HTTPRequest.h"

namespace veltrano {
namespace {

// Wraps the raw pointer that create returns, so each plan is freed when its test ends.
std::unique_ptr<DownloadFile> plan(uint64_t size, unsigned count) {
    return std::unique_ptr<DownloadFile>(
        DownloadFile::create(nullptr, "http://127.0.0.1:1/f", "/x/game.zip", size, count));
}

TEST(DownloadPlanTest, EvenSplit) {
    auto task = plan(1000, 10);
    const auto& s = task->segments();
    ASSERT_EQ(s.size(), 10u);
    for (unsigned i = 0; i < 10; ++i) {
        // Ranges are inclusive: range i covers i*100 to i*100+99, so its length is end - start +
        // 1.
        EXPECT_EQ(s[i].start, i * 100u);
        EXPECT_EQ(s[i].end, i * 100u + 99);
        EXPECT_EQ(s[i].length, 100u);
        EXPECT_EQ(s[i].index, static_cast<int>(i));
        EXPECT_FALSE(s[i].done);
    }
    EXPECT_EQ(task->getDownloadedTotal(), 0u);
}

TEST(DownloadPlanTest, LastRangeIsShorter) {
    // 10 bytes over 3 ranges gives a chunk of 4 (10/3 rounded up): 0-3, 4-7, and 8-9 taking the 2
    // bytes left.
    auto task = plan(10, 3);
    const auto& s = task->segments();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].start, 0u);
    EXPECT_EQ(s[0].end, 3u);
    EXPECT_EQ(s[1].start, 4u);
    EXPECT_EQ(s[1].end, 7u);
    EXPECT_EQ(s[2].start, 8u);
    EXPECT_EQ(s[2].end, 9u);
    EXPECT_EQ(s[2].length, 2u);
}

TEST(DownloadPlanTest, SizesBeyondFourGiB) {
    // 5 GiB plus 3 bytes, so the later ranges start past 4 GiB and their offsets must not be cut
    // to 32 bits.
    const uint64_t size = (5ull << 30) + 3;
    auto task = plan(size, 10);
    const auto& s = task->segments();
    ASSERT_EQ(s.size(), 10u);
    uint64_t next = 0;
    // The ranges must tile the file: each starts one past the previous end, and the last ends at
    // size - 1.
    for (const auto& seg : s) {
        EXPECT_EQ(seg.start, next);
        EXPECT_EQ(seg.length, seg.end - seg.start + 1);
        next = seg.end + 1;
    }
    EXPECT_EQ(next, size);
    EXPECT_GT(s[9].start, 0xFFFFFFFFull);
}

TEST(DownloadPlanTest, DegenerateInputsGiveNoEmptyRanges) {
    // More ranges than bytes are capped at one range per byte, here 10 single-byte ranges.
    auto tiny = plan(10, 20);
    ASSERT_EQ(tiny->segments().size(), 10u);
    EXPECT_EQ(tiny->segments()[9].start, 9u);
    EXPECT_EQ(tiny->segments()[9].end, 9u);

    auto uneven = plan(10, 4);  // chunk 3: 0-2, 3-5, 6-8, 9-9
    ASSERT_EQ(uneven->segments().size(), 4u);
    EXPECT_EQ(uneven->segments()[3].length, 1u);

    // A count of zero is treated as one range spanning the whole file.
    auto noCount = plan(10, 0);
    ASSERT_EQ(noCount->segments().size(), 1u);
    EXPECT_EQ(noCount->segments()[0].end, 9u);

    // A zero-byte file gets no ranges at all.
    EXPECT_TRUE(plan(0, 10)->segments().empty());
}

TEST(PostBodyTest, SortedEscapedAndAmpersandTerminated) {
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    // Pairs come out sorted by key, with '&' after every pair including the last, and a space
    // encoded as %20.
    EXPECT_EQ(HTTPRequest::encodePostFields(h, {{"b", "x y"}, {"a", "1"}}), "a=1&b=x%20y&");
    EXPECT_EQ(HTTPRequest::encodePostFields(h, {{"e", ""}}), "e=&");
    // No pairs give an empty body, not a lone '&'.
    EXPECT_EQ(HTTPRequest::encodePostFields(h, {}), "");
    // Reserved characters in keys and values, '+' and '/' included, are percent-encoded in
    // upper-case hex.
    EXPECT_EQ(HTTPRequest::encodePostFields(h, {{"k&=", "\xc3\xa9+/"}}), "k%26%3D=%C3%A9%2B%2F&");
    // Byte order, not locale order: upper case sorts before lower case.
    EXPECT_EQ(HTTPRequest::encodePostFields(h, {{"b", "1"}, {"B", "2"}, {"a", "3"}}), "B=2&a=3&b=1&");
    curl_easy_cleanup(h);
}

// A record is taken only when it describes this very plan and claims no more than each range holds.
TEST(DownloadPlanTest, ARecordCountsOnlyForItsOwnPlan) {
    const PlanRecord record("game.zip", 1000, "ABCDEF", planRanges(1000, 4));
    std::string onDisk = record.text();
    // Slots are fixed-width 20-character counts, so replacing exactly 20 characters keeps every
    // other offset in place.
    onDisk.replace(record.slotOffset(1), 20, PlanRecord::slotText(250));
    onDisk.replace(record.slotOffset(3), 20, PlanRecord::slotText(7));
    std::vector<uint64_t> counts;
    ASSERT_TRUE(record.countsOf(onDisk, &counts));
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 250, 0, 7}));
    // anyCounts reads the counts without checking the record's header, and here agrees with
    // countsOf.
    EXPECT_EQ(PlanRecord::anyCounts(onDisk), counts);

    // A copy of onDisk with text written over it at offset at, keeping the total length.
    auto changed = [&](size_t at, const std::string& text) {
        std::string s = onDisk;
        s.replace(at, text.size(), text);
        return s;
    };
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"another archive", PlanRecord("other.zip", 1000, "abcdef", planRanges(1000, 4)).text()},
        {"another range count", PlanRecord("game.zip", 1000, "abcdef", planRanges(1000, 5)).text()},
        {"another digest", PlanRecord("game.zip", 1000, "abcdee", planRanges(1000, 4)).text()},
        {"a count beyond its range", changed(record.slotOffset(1), PlanRecord::slotText(251))},
        {"a count that is no number", changed(record.slotOffset(2), "0000000000000000000x")},
        {"cut short", onDisk.substr(0, onDisk.size() - 1)},
        {"empty", ""},
    };
    // The same counts vector is reused for every refused case; only the return value is checked.
    for (const auto& r : refused) EXPECT_FALSE(record.countsOf(r.text, &counts)) << r.name;
    // The digest's letter case does not make another plan.
    EXPECT_TRUE(PlanRecord("game.zip", 1000, "abcdef", planRanges(1000, 4)).countsOf(onDisk, &counts));
}

}  // namespace
}  // namespace veltrano
