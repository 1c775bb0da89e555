/*
 * Tests checkInstall and repairInstall. checkInstall compares an extracted game folder with the
 * release index built from its archive. repairInstall fetches byte ranges of the listed entries
 * and removes unexpected files. The fixture builds a small archive of stored and deflated entries,
 * indexes it, extracts it and snapshots the tree as the reference. Each test changes the folder,
 * checks it, then compares the lists or the repaired tree with that snapshot. fileRanges serves
 * ranges from the archive file itself, the way a server would.
 */
#include "update/InstallCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "pack/Pack.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"
#include "update/Unzip.h"

using namespace veltrano;
using veltrano::test::pathOf;
using veltrano::test::readFile;
using veltrano::test::treeSnapshot;
using veltrano::test::VeltranoTest;

namespace {

namespace fs = std::filesystem;

void writeBytes(const std::string& path, const std::string& bytes) {
    // Truncates and writes the bytes as they are; binary mode keeps line endings unchanged on
    // Windows.
    std::ofstream(pathOf(path), std::ios::binary | std::ios::trunc) << bytes;
}

void flipByte(const std::string& path, size_t at) {
    std::string bytes = readFile(path);
    // XOR with 0x55 always changes the byte while the size stays the same, so only hashing can
    // notice it.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
    writeBytes(path, bytes);
}

// An installed game: an archive of stored and deflated entries, its index, and the extracted folder.
class InstallCheckTest : public VeltranoTest {
protected:
    // The archive holds a directory entry, a 300000-byte deflated file, a stored file and a script
    // with mode 0755. installed is snapshotted right after the first extraction, and every
    // successful repair must restore exactly that tree.
    void SetUp() override {
        ZipWriter zip;
        ASSERT_TRUE(zip.open(env.path("game.zip")));
        ASSERT_TRUE(zip.addDirectory("data/"));
        ASSERT_TRUE(zip.addBytes("data/a.bin", test::randomBytes(300000), 6));
        ASSERT_TRUE(zip.addBytes("data/b.txt", "hello", 0));
        ASSERT_TRUE(zip.addBytes("run.sh", "#!/bin/sh\nexit 0\n", 6, 0755));
        ASSERT_TRUE(zip.addBytes("version", "1.0.1", 0));
        ASSERT_TRUE(zip.close()) << zip.error();
        std::string problem;
        ASSERT_TRUE(buildReleaseIndex(env.path("game.zip"), &index, &problem)) << problem;
        install();
        installed = treeSnapshot(game);
    }

    // Removes and re-extracts the game folder so each row starts from a fresh install.
    void install() {
        test::removeTree(env.path("game"));
        fs::create_directory(pathOf(game));
        ASSERT_TRUE(uncompressDir(env.path("game.zip").c_str(), game.c_str(), nullptr));
    }

    // Keeps the trailing slash because the tests join names to it by plain concatenation, as in
    // game + "data/a.bin".
    const std::string game = env.path("game/");
    ReleaseIndex index;
    std::map<std::string, std::string> installed;
};

TEST_F(InstallCheckTest, FindsWhatDiffers) {
    using Names = std::vector<std::string>;
    struct Row {
        const char* what;
        std::function<void(const std::string& game, const std::string& outside)> change;
        CheckDepth depth;
        Names missing, damaged, unexpected;
    };
    auto none = [](const std::string&, const std::string&) {};
    // Byte 1000 lies inside the random content of a.bin, and the size stays the same.
    auto changedByte = [](const std::string& g, const std::string&) { flipByte(g + "data/a.bin", 1000); };
    // "hello!" is one byte longer than the indexed "hello", so even the quick check sees the size
    // differ.
    auto longer = [](const std::string& g, const std::string&) { writeBytes(g + "data/b.txt", "hello!"); };
    auto extra = [](const std::string& g, const std::string&) { writeBytes(g + "data/extra.txt", "x"); };
    // Quick compares presence and size only: it misses a same-size change and extra files, but
    // still sees a wrong size or a missing file.
    const Row rows[] = {
        {"a whole folder", none, CheckDepth::Full, {}, {}, {}},
        {"a changed byte", changedByte, CheckDepth::Full, {}, {"data/a.bin"}, {}},
        {"a changed byte, not hashed by the quick check", changedByte, CheckDepth::Quick, {}, {}, {}},
        {"a wrong size, found without hashing", longer, CheckDepth::Quick, {}, {"data/b.txt"}, {}},
        {"a missing file",
         [](const std::string& g, const std::string&) { fs::remove(pathOf(g + "run.sh")); },
         CheckDepth::Quick,
         {"run.sh"},
         {},
         {}},
        {"a folder where a file belongs",
         [](const std::string& g, const std::string&) {
             // A directory where a file belongs must count as missing, not damaged.
             fs::remove(pathOf(g + "run.sh"));
             fs::create_directory(pathOf(g + "run.sh"));
         },
         CheckDepth::Full,
         {"run.sh"},
         {},
         {}},
        {"an extra file", extra, CheckDepth::Full, {}, {}, {"data/extra.txt"}},
        {"an extra file, not looked for by the quick check", extra, CheckDepth::Quick, {}, {}, {}},
#ifndef _WIN32
        {"a folder replaced by a link to a whole copy elsewhere",
         [](const std::string& g, const std::string& outside) {
             // The moved data is a full, correct copy reached through a link. Since the check does
             // not follow it, every entry under data is missing and the link itself is unexpected.
             fs::rename(pathOf(g + "data"), pathOf(outside));
             fs::create_directory_symlink(pathOf(outside), pathOf(g + "data"));
         },
         CheckDepth::Full,
         {"data/", "data/a.bin", "data/b.txt"},
         {},
         {"data"}},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clearing outside and re-extracting before each row keeps rows from seeing each other's
        // changes.
        test::removeTree(env.path("outside"));
        install();
        row.change(game, env.path("outside"));
        const InstallCheck found = checkInstall(game, index, row.depth);
        ASSERT_TRUE(found.ok) << found.problem;
        EXPECT_EQ(found.missing, row.missing);
        EXPECT_EQ(found.damaged, row.damaged);
        EXPECT_EQ(found.unexpected, row.unexpected);
    }
}

TEST_F(InstallCheckTest, FailsWithAReasonWhenItCannotCompare) {
    // elsewhere/ was never created.
    const InstallCheck noFolder = checkInstall(env.path("elsewhere/"), index, CheckDepth::Quick);
    EXPECT_FALSE(noFolder.ok);
    EXPECT_NE(noFolder.problem.find("no game folder"), std::string::npos) << noFolder.problem;

    // A name leading out of the game folder is never looked at.
    ReleaseIndex hostile = index;
    // Renaming a single entry is enough to make the whole check fail with ok false, not just skip
    // that entry.
    hostile.entries[1].name = "../game.zip";
    const InstallCheck refused = checkInstall(game, hostile, CheckDepth::Full);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.problem.find("refuses"), std::string::npos) << refused.problem;
}

// Archive bytes straight from the file, in small pieces, as a server would send them; asked records
// every range. With corrupt, one byte of each range is changed on the way.
ArchiveRangeFetch fileRanges(const std::string& zip, std::vector<std::pair<uint64_t, uint64_t>>* asked,
                             bool corrupt = false) {
    // Ranges are inclusive of last. The bytes reach sink in 4096-byte pieces, and a false from
    // sink stops the sending.
    return [zip, asked, corrupt](uint64_t first, uint64_t last, const ArchiveBytesSink& sink, std::string*) {
        asked->emplace_back(first, last);
        std::string bytes = readFile(zip).substr(first, last - first + 1);
        // Flipping the low bit of the middle byte keeps the length, so the repair can only notice
        // by checking what it received.
        if (corrupt) bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
        for (size_t at = 0; at < bytes.size(); at += 4096) {
            if (!sink(bytes.data() + at, std::min<size_t>(4096, bytes.size() - at))) return false;
        }
        return true;
    };
}

// The inclusive range of an entry's compressed bytes, dataOffset through dataOffset +
// compressedSize - 1, as repairInstall is expected to ask for it.
std::pair<uint64_t, uint64_t> dataRange(const ReleaseIndex& index, const std::string& name) {
    for (const ReleaseEntry& e : index.entries)
        if (e.name == name) return {e.dataOffset, e.dataOffset + e.compressedSize - 1};
    // Returns {0, 0} after recording the failure, so the range comparison fails as well.
    ADD_FAILURE() << name << " is not in the index";
    return {};
}

TEST_F(InstallCheckTest, RepairFetchesOnlyWhatDiffersAndRemovesTheRest) {
    // Four kinds of change: a flipped byte, different text of the same size, a missing file and an
    // extra file.
    flipByte(game + "data/a.bin", 5);
    writeBytes(game + "data/b.txt", "HELLO");
    fs::remove(pathOf(game + "run.sh"));
    writeBytes(game + "extra.txt", "x");
    const InstallCheck found = checkInstall(game, index, CheckDepth::Full);
    ASSERT_TRUE(found.ok) << found.problem;

    std::vector<std::pair<uint64_t, uint64_t>> asked;
    const InstallRepair repair =
        repairInstall(game, index, found, {fileRanges(env.path("game.zip"), &asked)});
    EXPECT_EQ(repair.failed, std::vector<std::string>{});
    EXPECT_EQ(repair.mended, (std::vector<std::string>{"data/a.bin", "data/b.txt", "run.sh"}));
    EXPECT_EQ(repair.removed, std::vector<std::string>{"extra.txt"});
    // One range per mended entry, in index order; undamaged entries are never fetched.
    const std::vector<std::pair<uint64_t, uint64_t>> expected{
        dataRange(index, "data/a.bin"), dataRange(index, "data/b.txt"), dataRange(index, "run.sh")};
    EXPECT_EQ(asked, expected);
    // Content and mode bits as the extraction made them.
    EXPECT_EQ(treeSnapshot(game), installed);
}

TEST_F(InstallCheckTest, ABadSourceLeavesTheFileAsItWasAndTheNextOneMendsIt) {
    flipByte(game + "data/a.bin", 5);
    // Kept to prove that a failed repair leaves the damaged file exactly as it was.
    const std::string damaged = readFile(game + "data/a.bin");
    const InstallCheck found = checkInstall(game, index, CheckDepth::Full);
    ASSERT_TRUE(found.ok) << found.problem;
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    const ArchiveRangeFetch corrupt = fileRanges(env.path("game.zip"), &asked, true);
    // A source that sends no bytes and gives its own reason.
    const ArchiveRangeFetch down = [](uint64_t, uint64_t, const ArchiveBytesSink&, std::string* why) {
        *why = "no answer";
        return false;
    };

    struct Row {
        const char* what;
        std::vector<ArchiveRangeFetch> sources;
        const char* failure;  // nullptr: mended
    };
    // A failure starts with the entry name and a colon. For changed bytes the reason after it is
    // not fixed; for no answer it is the source's own text.
    const Row rows[] = {
        {"changed bytes", {corrupt}, "data/a.bin: "},
        {"no answer", {down}, "data/a.bin: no answer"},
        {"changed bytes, then a good source", {corrupt, fileRanges(env.path("game.zip"), &asked)}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const InstallRepair repair = repairInstall(game, index, found, row.sources);
        if (row.failure == nullptr) {
            EXPECT_EQ(repair.failed, std::vector<std::string>{});
            EXPECT_EQ(treeSnapshot(game), installed);
            continue;
        }
        ASSERT_EQ(repair.failed.size(), 1u);
        // rfind from position 0 tests that the failure text starts with the expected prefix.
        EXPECT_EQ(repair.failed[0].rfind(row.failure, 0), 0u) << repair.failed[0];
        EXPECT_EQ(readFile(game + "data/a.bin"), damaged);
        auto left = installed;
        // a.bin is expected as it now is, so this compares only the other entries: nothing else
        // may appear or change.
        left["data/a.bin"] = treeSnapshot(game)["data/a.bin"];
        EXPECT_EQ(treeSnapshot(game), left) << "nothing else is left behind";
    }
}

}  // namespace
