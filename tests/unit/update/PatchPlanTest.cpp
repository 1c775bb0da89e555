/*
 * Tests planPatch, which compares the installed archive's release index with the next one. For
 * each next file it says whether the file is unchanged, rebuilt from installed chunks alone, or
 * needs bytes fetched; it also lists the installed files to remove and the archive byte ranges to
 * download. indexOf builds indexes from letter specs whose chunks are identified only by their
 * SHA-256. describe flattens a plan into one string, so each table row checks a whole plan in one
 * comparison. The second test checks the fields that the pieces of a fetched file hand to the
 * writer.
 */
#include "update/PatchPlan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace veltrano;

namespace {

// A file of the table: each letter of chunks is one chunk of ten such letters (so "ABC" is 30 bytes
// in three chunks, "" an empty file), stored at dataOffset in its archive.
struct FileSpec {
    std::string name;
    std::string chunks;
    uint64_t dataOffset = 0;
};

// A hashing failure fails the test but still returns the value-initialised digest, so the table
// keeps running.
Sha256Digest digestOf(const std::string& bytes) {
    Sha256Digest d{};
    EXPECT_TRUE(sha256Of(bytes, &d));
    return d;
}

ReleaseIndex indexOf(const std::vector<FileSpec>& files) {
    ReleaseIndex index;
    for (const FileSpec& f : files) {
        ReleaseEntry e;
        e.name = f.name;
        // Assumes a 30-byte fixed local header followed by the name and no extra field, so
        // dataOffset must be at least 30 plus the name length ("a" at 100 puts its header at 69).
        e.localHeaderOffset = f.dataOffset - 30 - f.name.size();
        e.dataOffset = f.dataOffset;
        std::string content;
        for (char letter : f.chunks) {
            const std::string piece(10, letter);
            // Chunks are stored uncompressed, so a chunk's archive offset is dataOffset plus its
            // place in the file: the third chunk of "ABCD" at 100 starts at 120.
            e.chunks.push_back({content.size(), 10, f.dataOffset + content.size(), 10, digestOf(piece)});
            content += piece;
        }
        // An empty file still gets one zero-length chunk at its data offset, hashed over the empty
        // string.
        if (content.empty()) e.chunks.push_back({0, 0, f.dataOffset, 0, digestOf("")});
        e.size = e.compressedSize = content.size();
        e.sha256 = digestOf(content);
        index.entries.push_back(e);
        // The archive ends 22 bytes past the furthest data, the size of a ZIP end record without
        // comment; for example "ABCD" at 100 gives 162.
        index.archiveSize = std::max(index.archiveSize, f.dataOffset + content.size() + 22);
    }
    return index;
}

// "name kind pieces..." per file (installed pieces as name@offset, fetched ones as +archive
// offset), then what is removed, the ranges, the bytes to fetch and the fallback.
std::string describe(const PatchPlan& plan) {
    std::string out;
    for (const PatchFile& f : plan.files) {
        out += f.name + (f.kind == PatchFileKind::Unchanged ? " unchanged"
                         : f.kind == PatchFileKind::Rebuilt ? " rebuilt"
                                                            : " fetch");
        for (const PatchPiece& p : f.pieces)
            out += p.fromArchive ? " +" + std::to_string(p.compressedOffset)
                                 : " " + p.installedName + "@" + std::to_string(p.installedOffset);
        out += "; ";
    }
    for (const std::string& name : plan.removed) out += "removed " + name + "; ";
    out += "ranges";
    for (const PatchRange& r : plan.ranges)
        out += " " + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.size);
    out += "; fetch " + std::to_string(plan.fetchBytes);
    if (plan.fullDownload) out += "; full";
    return out;
}

}  // namespace

TEST(PatchPlanTest, DecidesEachFileAndTheRangesToFetch) {
    // 5 GiB plus 100, so offsets need more than 32 bits: the second chunk lands at 5368709120 +
    // 100 + 10 = 5368709230.
    const uint64_t past4G = (uint64_t(5) << 30) + 100;
    struct Row {
        const char* what;
        std::vector<FileSpec> installed, next;
        // The rows fill options as {gap, share}. A gap of 10 joins ranges 100-110 and 120-130 and
        // fetches the bytes between them, while 0 keeps them apart. The share is compared like a
        // percentage: fetching 10 of a 142-byte archive passes 5, and "full" is set while the
        // ranges are still listed.
        PatchOptions options;
        std::string expected;
    } rows[] = {
        {"unchanged file, moved in the archive",
         {{"a", "ABCD", 100}},
         {{"a", "ABCD", 300}},
         {},
         "a unchanged; ranges; fetch 0"},
        {"one chunk changed",
         {{"a", "ABCD", 100}},
         {{"a", "ABXD", 100}},
         {},
         "a fetch a@0 a@10 +120 a@30; ranges 120-130; fetch 10"},
        {"bytes inserted at the start",
         {{"a", "ABCD", 100}},
         {{"a", "XYBCD", 100}},
         {},
         "a fetch +100 +110 a@10 a@20 a@30; ranges 100-120; fetch 20"},
        {"a chunk moved to another file",
         {{"a", "ABC", 100}, {"b", "DE", 200}},
         {{"a", "AB", 100}, {"b", "DEC", 200}},
         {},
         "a rebuilt a@0 a@10; b rebuilt b@0 b@10 a@20; ranges; fetch 0"},
        {"a chunk present in two files: the file's own first, else the first file",
         {{"a", "AB", 100}, {"b", "BC", 200}},
         {{"b", "CB", 200}, {"c", "B", 300}},
         {},
         "b rebuilt b@10 b@0; c rebuilt a@10; removed a; ranges; fetch 0"},
        {"new file",
         {{"a", "A", 100}},
         {{"a", "A", 100}, {"n", "NO", 200}},
         {},
         "a unchanged; n fetch +200 +210; ranges 200-220; fetch 20"},
        {"removed file",
         {{"a", "A", 100}, {"gone", "G", 200}},
         {{"a", "A", 100}},
         {},
         "a unchanged; removed gone; ranges; fetch 0"},
        {"empty files",
         {{"a", "A", 100}, {"e", "", 200}},
         {{"a", "A", 100}, {"e", "", 200}, {"f", "", 300}},
         {},
         "a unchanged; e unchanged; f rebuilt; ranges; fetch 0"},
        {"an entry past 4 GiB",
         {{"a", "AB", 100}},
         {{"big", "Z", 100}, {"a", "AC", past4G}},
         {},
         "big fetch +100; a fetch a@0 +5368709230; ranges 100-110 5368709230-5368709240; fetch 20"},
        {"content needed twice is fetched once",
         {{"a", "A", 100}},
         {{"a", "XAX", 100}, {"b", "X", 200}},
         {},
         "a fetch +100 a@0 +100; b fetch +100; ranges 100-110; fetch 10"},
        {"ranges further apart than the gap stay apart",
         {{"a", "B", 100}},
         {{"a", "XBY", 100}},
         {0, 60},
         "a fetch +100 a@0 +120; ranges 100-110 120-130; fetch 20"},
        {"ranges within the gap are merged, the gap fetched",
         {{"a", "B", 100}},
         {{"a", "XBY", 100}},
         {10, 60},
         "a fetch +100 a@0 +120; ranges 100-130; fetch 30"},
        {"more than the share: the whole archive",
         {{"a", "A", 100}},
         {{"n", "NOPQRSTUVW", 31}},
         {},
         "n fetch +31 +41 +51 +61 +71 +81 +91 +101 +111 +121; removed a; ranges 31-131; fetch 100; full"},
        {"the share is a parameter",
         {{"a", "A", 100}},
         {{"a", "AX", 100}},
         {64 << 10, 5},
         "a fetch a@0 +110; ranges 110-120; fetch 10; full"},
    };
    // In these rows a chunk already in the file being built is taken from there first, otherwise
    // from the earliest installed file. Content needed several times (X at +100) yields one range.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(describe(planPatch(indexOf(row.installed), indexOf(row.next), row.options)), row.expected);
    }
}

TEST(PatchPlanTest, PiecesCarryWhatTheCallerWritesWith) {
    const ReleaseIndex installed = indexOf({{"a", "ABCD", 100}});
    ReleaseIndex next = indexOf({{"a", "XBCD", 100}});
    // Method and mode are set on the next entry after indexOf, so the plan has to carry them over
    // from there.
    next.entries[0].method = 8;
    next.entries[0].mode = 0755;
    const PatchPlan plan = planPatch(installed, next);
    ASSERT_EQ(plan.files.size(), 1u);
    const PatchFile& f = plan.files[0];
    EXPECT_EQ(f.mode, 0755u);
    EXPECT_EQ(f.sha256, next.entries[0].sha256);
    uint64_t at = 0;
    // Pieces must tile the file: each starts where the previous one ended, carries its own chunk's
    // digest, and the sizes add up to the file size.
    for (size_t i = 0; i < f.pieces.size(); ++i) {
        EXPECT_EQ(f.pieces[i].offset, at);
        EXPECT_EQ(f.pieces[i].sha256, next.entries[0].chunks[i].sha256);
        at += f.pieces[i].size;
    }
    EXPECT_EQ(at, f.size);
    // The first piece is the fetched X chunk, so it carries the chunk's compressed size and the
    // entry's method for decoding.
    EXPECT_EQ(f.pieces[0].compressedSize, 10u);
    EXPECT_EQ(f.pieces[0].method, 8);
}
