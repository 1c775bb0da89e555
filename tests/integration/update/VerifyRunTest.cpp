// veltrano-update --verify and --repair against veltrano-devserver.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "support/ChildProcess.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"
#include "update/DownloadFolder.h"
#include "update/ReleaseIndex.h"

namespace veltrano::test {
namespace {

namespace fs = std::filesystem;

// Fixture that installs version 1.0.7 before each test and keeps two things: installed, the game
// tree right after that install, which a successful repair must restore exactly, and index, the
// release index that entry() searches.
class VerifyRun : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        // A fatal failure in the base fixture's setup ends SetUp here, so the install steps below
        // are skipped.
        if (HasFatalFailure()) return;
        makeGameFolder();
        pack("1.0.7");
        writeConfig();
        // A run with no flags installs the packed version; every test starts from this installed
        // state.
        const RunResult install = run({});
        ASSERT_EQ(install.status, 0) << install.out;
        installed = treeSnapshot(env.path("game"));
    }

    // A download folder of the test's own on every system.
    RunResult run(std::vector<std::string> args) {
        // Appended after the caller's arguments on every call, so each run, the install included,
        // uses <root>/downloads, the folder that keptIndexPath is given below.
        args.insert(args.end(), {"--download-dir", env.root() + "/downloads"});
        return runUpdate(args);
    }

    // The verified index of the installed version, where the launcher keeps it.
    void keepIndex() {
        std::string problem;
        // Fills the fixture's index from the served archive. entry() reads it, so keepIndex, or
        // the build in the second test, must come before any entry() call.
        ASSERT_TRUE(buildReleaseIndex(wwwPath("game-1.0.7.zip"), &index, &problem)) << problem;
        ASSERT_TRUE(writeReleaseIndexFile(keptIndexPath(env.root() + "/downloads/"), index, &problem))
            << problem;
    }

    // A changed byte, a missing executable and a file of the player's.
    void damage() {
        std::string world = readFile(env.path("game/data/maps/world.bin"));
        // Flips the lowest bit of the byte at offset 70000, so the file keeps its size but no
        // longer matches its entry.
        world[70000] = static_cast<char>(world[70000] ^ 1);
        ASSERT_TRUE(env.writeFile("game/data/maps/world.bin", world));
        ASSERT_TRUE(fs::remove(pathOf(env.path("game/run.sh"))));
        ASSERT_TRUE(env.writeFile("game/data/notes.txt", "mine"));
    }

    const ReleaseEntry& entry(const std::string& name) const {
        for (const ReleaseEntry& e : index.entries)
            if (e.name == name) return e;
        ADD_FAILURE() << name << " is not in the index";
        return index.entries.front();
    }

    std::map<std::string, std::string> installed;
    ReleaseIndex index;
};

TEST_F(VerifyRun, VerifyListsTheDifferencesAndRepairFetchesOnlyTheirBytes) {
    keepIndex();
    damage();
    const RunResult verify = run({"--verify"});
    // Verify ends with status 14 and prints one line per difference, naming the kind and the path
    // below the game folder.
    EXPECT_EQ(verify.status, 14) << verify.out;
    EXPECT_NE(verify.out.find("missing run.sh\n"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("damaged data/maps/world.bin\n"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("unexpected data/notes.txt\n"), std::string::npos) << verify.out;

    // Forgets the requests of the install and of the verify run, so only the repair's requests are
    // compared below.
    ASSERT_TRUE(server.clearRequests());
    const RunResult repair = run({"--repair"});
    ASSERT_EQ(repair.status, 0) << repair.out;
    // The manifest, then one range per entry that differed, and nothing else.
    std::vector<std::string> asked;
    for (const DevServerRequest& r : server.requests())
        asked.push_back(r.method + " " + r.path + " " + r.range);
    // The manifest comes first and carries no Range header, hence the empty range after the path.
    std::vector<std::string> expected{"GET /version.json "};
    uint64_t bytes = 0;
    // The requests are expected in this order; the unexpected notes.txt needs no bytes, so it has
    // no request.
    for (const char* name : {"data/maps/world.bin", "run.sh"}) {
        const ReleaseEntry& e = entry(name);
        // Ranges are inclusive at both ends: an entry with dataOffset 1000 and compressedSize 300
        // gives bytes=1000-1299, exactly its compressed data.
        expected.push_back("GET /game-1.0.7.zip bytes=" + std::to_string(e.dataOffset) + "-" +
                           std::to_string(e.dataOffset + e.compressedSize - 1));
        bytes += e.compressedSize;
    }
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(server.bytesSent("/game-1.0.7.zip"), bytes);
    // The tree equals the installed one, so repair also removed notes.txt.
    EXPECT_EQ(treeSnapshot(env.path("game")), installed);

    const RunResult again = run({"--verify"});
    EXPECT_EQ(again.status, 0) << again.out;
}

TEST_F(VerifyRun, AnUpToDateStartRepairsMissingAndCutFilesByRangeBeforeTheGameIsReady) {
    // The index the install kept is the one this start checks against.
    ASSERT_TRUE(fs::exists(pathOf(keptIndexPath(env.root() + "/downloads/"))));
    std::string problem;
    // Built only so entry() has an index to search; nothing is written.
    ASSERT_TRUE(buildReleaseIndex(wwwPath("game-1.0.7.zip"), &index, &problem)) << problem;
    ASSERT_TRUE(fs::remove(pathOf(env.path("game/run.sh"))));
    // Three bytes where the archive holds the full file, so the start must fetch it again.
    ASSERT_TRUE(env.writeFile("game/data/readme.txt", "hel"));
    ASSERT_TRUE(server.clearRequests());
    const RunResult start = run({});
    ASSERT_EQ(start.status, 0) << start.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), installed);
    uint64_t bytes = 0;
    for (const char* name : {"data/readme.txt", "run.sh"}) bytes += entry(name).compressedSize;
    EXPECT_EQ(server.bytesSent("/game-1.0.7.zip"), bytes);
    // One request per damaged file, and together they carry only the two entries' compressed
    // bytes.
    EXPECT_EQ(server.requestCount("/game-1.0.7.zip"), 2);
}

TEST_F(VerifyRun, RepairLeavesAnInstalledVersionTheServerNoLongerOffers) {
    keepIndex();
    damage();
    const auto damaged = treeSnapshot(env.path("game"));
    // The server now offers 1.0.8, so the installed 1.0.7 is no longer the release on offer.
    pack("1.0.8");
    ASSERT_TRUE(server.clearRequests());
    const RunResult repair = run({"--repair"});
    EXPECT_EQ(repair.status, 14) << repair.out;
    EXPECT_NE(repair.out.find("an update is due"), std::string::npos) << repair.out;
    // Repair stops before asking for the old archive, and the damaged tree, notes.txt included,
    // stays as it was.
    EXPECT_EQ(server.requestCount("/game-1.0.7.zip"), 0);
    EXPECT_EQ(treeSnapshot(env.path("game")), damaged);
}

TEST_F(VerifyRun, ARangeAnsweredWithTheWholeArchiveIsRefusedAndTheFallbackServerAsked) {
    keepIndex();
    damage();
    const auto damaged = treeSnapshot(env.path("game"));
    // A byte-for-byte copy of the archive under /mirror/, which the config below names as the
    // second source.
    ASSERT_TRUE(writeWww("mirror/game-1.0.7.zip", readFile(wwwPath("game-1.0.7.zip"))));
    writeConfig("", "", "", server.url("/mirror/"));

    // The main server ignores Range on every archive request; the mirror ignores it only for its
    // first two. The first repair is expected to fail both entries, and the second to get them
    // from the mirror.
    ASSERT_TRUE(server.addFault(R"([{"path":"/game-1.0.7.zip","ignore_range":true},)"
                                R"( {"path":"/mirror/game-1.0.7.zip","ignore_range":true,"times":2}])"));
    const RunResult refused = run({"--repair"});
    EXPECT_EQ(refused.status, 14) << refused.out;
    EXPECT_NE(refused.out.find("failed data/maps/world.bin: "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("failed run.sh: "), std::string::npos) << refused.out;
    auto left = damaged;
    left.erase("data/notes.txt");  // unexpected files go all the same
    EXPECT_EQ(treeSnapshot(env.path("game")), left);

    // The mirror's two faulty answers are used up, so this run can fetch both ranges from it.
    const RunResult mended = run({"--repair"});
    EXPECT_EQ(mended.status, 0) << mended.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), installed);
}

TEST_F(VerifyRun, NothingIsLookedAtWhileAnotherUpdateHoldsTheGameFolder) {
    keepIndex();
    damage();
    const auto damaged = treeSnapshot(env.path("game"));
#ifdef _WIN32
    const std::string holder = std::string(VELTRANO_TEST_HELPER_DIR) + "/install_lock_holder.exe";
#else
    const std::string holder = std::string(VELTRANO_TEST_HELPER_DIR) + "/install_lock_holder";
#endif
    const std::string marker = env.root() + "/held";
    std::string error;
    const ChildId child = spawnChild({holder, env.path("game.veltrano-lock"), "hold", marker}, -1, &error);
    ASSERT_GT(child, 0) << error;
    // Also stops waiting if the helper ended, so a helper that never got the lock cannot stall the
    // test; the next assertion tells the two cases apart.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(pathOf(marker)) || childEnded(child, nullptr); }));
    ASSERT_TRUE(fs::exists(pathOf(marker))) << "the holder did not get the lock";
    ASSERT_TRUE(server.clearRequests());
    // The stall timeout lets the run end while the lock is still held; the holder is killed only
    // after the run returns.
    const RunResult repair = run({"--repair", "--stall-timeout", "1"});
    killChild(child);
    EXPECT_EQ(repair.status, 9) << repair.out;
    EXPECT_EQ(server.requestCount("/game-1.0.7.zip"), 0);
    EXPECT_EQ(treeSnapshot(env.path("game")), damaged);
}

TEST_F(VerifyRun, WithoutTheIndexOfTheInstalledVersionNothingIsCompared) {
    // A game installed by a launcher that kept no index.
    ASSERT_TRUE(fs::remove(pathOf(keptIndexPath(env.root() + "/downloads/"))));
    const RunResult verify = run({"--verify"});
    EXPECT_EQ(verify.status, 15) << verify.out;
    EXPECT_NE(verify.out.find("no verified index of the installed game"), std::string::npos) << verify.out;
}

}  // namespace
}  // namespace veltrano::test
