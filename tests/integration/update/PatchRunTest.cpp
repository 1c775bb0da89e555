// Updates by patch: veltrano-update brings an installed game to the next version fetching only the
// chunks that changed, against veltrano-devserver with counted bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "platform/Sha256.h"
#include "support/ChildProcess.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"
#include "update/DownloadFolder.h"
#include "update/PatchPlan.h"
#include "update/ReleaseIndex.h"

namespace veltrano::test {
namespace {

namespace fs = std::filesystem;

class PatchRun : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        if (HasFatalFailure()) return;
        makeGameFolder();
        // A larger file so that a change inside it is a small share of it.
        ASSERT_TRUE(put("src/data/big.bin", randomBytes(600000, 11)));
        pack("1.0.7", {"--chunk-size", "16"});
        writeConfig();
        const RunResult install = run({});
        ASSERT_EQ(install.status, 0) << install.out;
        oldTree = treeSnapshot(env.path("game"));
        fs::copy(pathOf(env.path("game")), pathOf(env.path("game-1.0.7")), fs::copy_options::recursive);
        fs::copy_file(pathOf(keptIndexPath(downloads())), pathOf(env.path("installed-1.0.7.index")));
        makeNextVersion();
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.end(), {"--download-dir", downloads()});
        return runUpdate(args);
    }
    std::string downloads() const { return env.root() + "/downloads/"; }
    std::string at(const std::string& relative) const { return env.root() + "/" + relative; }
    bool put(const std::string& relative, const std::string& bytes) const {
        std::ofstream out(pathOf(at(relative)), std::ios::binary | std::ios::trunc);
        return static_cast<bool>(out << bytes);
    }

    // Version 1.0.8: a few bytes rewritten inside two files, bytes inserted near the start of the large
    // one, a file removed and one added.
    void makeNextVersion(const std::vector<std::string>& packArgs = {"--chunk-size", "16"}) {
        // An installed game is replaced only by a version the studio marks so.
        fs::remove_all(pathOf(at("src2")));
        fs::copy(pathOf(at("src")), pathOf(at("src2")), fs::copy_options::recursive);
        std::string world = readFile(at("src2/data/maps/world.bin"));
        world.replace(120000, 300, std::string(300, 'Q'));
        ASSERT_TRUE(put("src2/data/maps/world.bin", world));
        std::string big = readFile(at("src2/data/big.bin"));
        big.insert(2000, "inserted near the start");
        ASSERT_TRUE(put("src2/data/big.bin", big));
        ASSERT_TRUE(fs::remove(pathOf(at("src2/bin/tool.dat"))));
        ASSERT_TRUE(put("src2/data/new.txt", "a file of the new version"));
        std::vector<std::string> args = packArgs;
        args.insert(args.end(), {"--force", "true"});
        const std::string packed = pack("1.0.8", args, "src2");
        ASSERT_NE(packed.find("game-1.0.8.zip"), std::string::npos) << packed;
        nextTree = treeOf("src2", "1.0.8");
        plan = planOf("game-1.0.7.zip.index", "game-1.0.8.zip.index");
    }

    // What the installed game must look like: the folder and its version file.
    std::map<std::string, std::string> treeOf(const std::string& folder, const std::string& version) {
        std::map<std::string, std::string> tree = treeSnapshot(at(folder));
        // Written by the updater: as another file of the game shows (the mode's spelling differs by system).
        const std::string& readme = tree.at("data/readme.txt");
        tree["version"] = readme.substr(0, readme.find(' ') + 1) + version;
        return tree;
    }

    PatchPlan planOf(const std::string& installed, const std::string& next) {
        ReleaseIndex a, b;
        std::string problem;
        EXPECT_TRUE(readReleaseIndexFile(wwwPath(installed), &a, &problem)) << problem;
        EXPECT_TRUE(readReleaseIndexFile(wwwPath(next), &b, &problem)) << problem;
        return planPatch(a, b);
    }

    // Every byte range the server was asked for the archive, as [first, last].
    std::vector<std::pair<uint64_t, uint64_t>> askedSpans(const std::string& path = "/game-1.0.8.zip") {
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const DevServerRequest& r : server.requests()) {
            if (r.path != path || r.status != 206) continue;
            std::string list = r.range.substr(r.range.find('=') + 1);
            for (size_t at = 0; at <= list.size();) {
                size_t end = list.find(',', at);
                if (end == std::string::npos) end = list.size();
                const std::string one = list.substr(at, end - at);
                const size_t dash = one.find('-');
                spans.push_back({std::stoull(one.substr(0, dash)), std::stoull(one.substr(dash + 1))});
                at = end + 1;
            }
        }
        return spans;
    }

    // The game as version 1.0.7 left it, with its kept index.
    void restoreOldGame() {
        fs::remove_all(pathOf(env.path("game")));
        fs::copy(pathOf(env.path("game-1.0.7")), pathOf(env.path("game")), fs::copy_options::recursive);
        const std::string kept = keptIndexPath(downloads());
        fs::remove(pathOf(kept));  // overwriting copies fail with some runtimes
        fs::copy_file(pathOf(env.path("installed-1.0.7.index")), pathOf(kept));
        ASSERT_EQ(treeSnapshot(env.path("game")), oldTree);
    }

    std::map<std::string, std::string> oldTree, nextTree;
    PatchPlan plan;
};

TEST_F(PatchRun, OnlyTheChangedChunksAreFetched) {
    ASSERT_FALSE(plan.fullDownload);
    ASSERT_GT(plan.fetchBytes, 0u);
    ASSERT_LT(plan.fetchBytes, static_cast<uint64_t>(packedSize()) / 4);
    ASSERT_TRUE(server.clearRequests());
    ASSERT_TRUE(server.clearReports());
    // Reports come from a launcher that has not installed before.
    fs::remove(pathOf(env.path("Install.log")));
    const RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), nextTree);
    EXPECT_EQ(server.bytesSent("/game-1.0.8.zip"), plan.fetchBytes);
    EXPECT_NE(r.out.find("patching"), std::string::npos) << r.out;
    // The reports of the installing and of the end carry the manifest, the index and the ranges.
    const uint64_t fetched = fs::file_size(pathOf(wwwPath("version.json"))) +
                             fs::file_size(pathOf(wwwPath("game-1.0.8.zip.index"))) + plan.fetchBytes;
    int reported = 0;
    for (const DevServerReport& report : server.reports()) {
        const std::string& type = report.fields.at("data_type");
        if (type != "1010" && type != "1012") continue;
        ++reported;
        EXPECT_EQ(report.fields.at("bytes_fetched"), std::to_string(fetched)) << type;
    }
    EXPECT_EQ(reported, 2);
    // What the launcher keeps: the new version's index, and no patch leftovers.
    EXPECT_TRUE(readFile(keptIndexPath(downloads())) == readFile(wwwPath("game-1.0.8.zip.index")));
    for (const auto& file : fs::directory_iterator(pathOf(downloads())))
        EXPECT_NE(utf8Of(file.path().filename()).rfind("patch-", 0), 0u) << utf8Of(file.path());
}

TEST_F(PatchRun, ServersThatRefuseOrIgnoreRangesStillEndWithTheNewGame) {
    struct Row {
        const char* what;
        const char* fault;
        bool wholeArchive;  // the archive is fetched whole
    };
    const std::vector<Row> rows{
        {"several ranges in one request refused", R"({"path":"/game-1.0.8.zip","multirange":false})", false},
        {"every range ignored", R"({"path":"/game-1.0.8.zip","ignore_range":true})", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restoreOldGame();
        ASSERT_TRUE(server.clearRequests());
        ASSERT_TRUE(server.clearFaults());
        ASSERT_TRUE(server.addFault(row.fault));
        const RunResult r = run({});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(treeSnapshot(env.path("game")), nextTree);
        const uint64_t sent = server.bytesSent("/game-1.0.8.zip");
        if (row.wholeArchive) {
            EXPECT_GE(sent, static_cast<uint64_t>(packedSize()));
        } else {
            // One range per request, each asked once. (The refused request's whole-file answer is
            // counted by the server as sent even though the launcher hung up at its head.)
            uint64_t asked = 0;
            for (const DevServerRequest& q : server.requests())
                if (q.path == "/game-1.0.8.zip" && q.status == 206) {
                    EXPECT_EQ(q.range.find(','), std::string::npos) << q.range;
                }
            for (const auto& [first, last] : askedSpans()) asked += last - first + 1;
            EXPECT_EQ(asked, plan.fetchBytes);
        }
    }
}

TEST_F(PatchRun, AKilledPatchLeavesTheOldGameAndResumesWithoutFetchingAChunkTwice) {
    ASSERT_GE(plan.ranges.size(), 2u);
    // Slow enough that the kill lands between two ranges.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-1.0.8.zip","rate":16000})"));
    std::vector<std::string> argv{VELTRANO_UPDATE_PATH, "--dir", env.launcherDir(), "--download-dir",
                                  downloads()};
    const int fd = createOutputFile(env.root() + "/killed.out");
    std::string error;
    const ChildId child = spawnChild(argv, fd, &error);
    closeFile(fd);
    ASSERT_GT(child, 0) << error;
    auto recorded = [&] {
        std::vector<size_t> done;
        for (const auto& file : fs::directory_iterator(pathOf(downloads()))) {
            const std::string name = utf8Of(file.path().filename());
            if (name.rfind("patch-", 0) != 0 || name.find(".record") == std::string::npos) continue;
            const std::string text = readFile(utf8Of(file.path()));
            size_t at = text.find('\n');
            while (at != std::string::npos && at + 1 < text.size()) {
                const size_t end = text.find('\n', at + 1);
                if (end == std::string::npos) break;
                done.push_back(std::stoul(text.substr(at + 1, end - at - 1)));
                at = end;
            }
        }
        return done;
    };
    ASSERT_TRUE(waitUntil([&] { return !recorded().empty(); })) << readFile(env.root() + "/killed.out");
    killChild(child);
    const std::vector<size_t> kept = recorded();
    ASSERT_LT(kept.size(), plan.ranges.size()) << "the patch ended before the kill";
    EXPECT_EQ(treeSnapshot(env.path("game")), oldTree);

    server.stop();
    const RunResult down = run({});
    EXPECT_NE(down.status, 0) << down.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), oldTree);

    ASSERT_TRUE(server.start({.root = env.root() + "/www"})) << server.error();
    writeConfig();
    const RunResult resumed = run({});
    ASSERT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), nextTree);
    for (const auto& [first, last] : askedSpans())
        for (size_t r : kept)
            EXPECT_TRUE(last < plan.ranges[r].offset || first >= plan.ranges[r].offset + plan.ranges[r].size)
                << "bytes " << first << "-" << last << " were fetched before the kill";
}

TEST_F(PatchRun, ADamagedChunkFromTheServerEndsUnverifiedWithTheOldGameWhole) {
    const PatchPiece* fetched = nullptr;
    for (const PatchFile& f : plan.files)
        for (const PatchPiece& p : f.pieces)
            if (p.fromArchive && p.compressedSize > 100 && fetched == nullptr) fetched = &p;
    ASSERT_NE(fetched, nullptr);
    std::string archive = readFile(wwwPath("game-1.0.8.zip"));
    archive[fetched->compressedOffset + fetched->compressedSize / 2] ^= 0x20;
    ASSERT_TRUE(writeWww("game-1.0.8.zip", archive));
    const RunResult r = run({});
    EXPECT_EQ(r.status, 13) << r.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), oldTree);
}

TEST_F(PatchRun, AnArchiveOfAnotherZipToolIsPatchedEntryByEntry) {
#ifdef _WIN32
    GTEST_SKIP() << "the other zip tool runs on Linux only";
#else
    if (std::system("python3 -c 'import zipfile' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    // Both versions written by Python's zipfile, indexed afterwards.
    auto zipWithPython = [&](const std::string& folder, const std::string& version, const std::string& name) {
        put(folder + "/version", version);
        const std::string command = "cd '" + at(folder) +
                                    "' && python3 -c 'import os, sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED)\n"
                                    "for d, _, fs in sorted(os.walk(\".\")):\n"
                                    "    for f in sorted(fs): z.write(os.path.join(d, f)[2:])\n"
                                    "z.close()' '" +
                                    wwwPath(name) + "' && '" VELTRANO_PACK_PATH "' --index-only '" +
                                    wwwPath(name) + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    // Enough that does not change for a patch of whole entries to pay.
    const std::string still = randomBytes(3000000, 5);
    for (const char* folder : {"src", "src2"})
        ASSERT_TRUE(put(std::string(folder) + "/data/still.bin", still));
    ASSERT_TRUE(env.writeFile("game/data/still.bin", still));
    nextTree = treeOf("src2", "1.0.8");
    nextTree.erase("bin");  // empty in 1.0.8, and this tool writes no folder entries
    zipWithPython("src", "1.0.7", "other-1.0.7.zip");
    zipWithPython("src2", "1.0.8", "other-1.0.8.zip");
    fs::remove(pathOf(at("src/version")));
    fs::remove(pathOf(at("src2/version")));
    // The installed game and its index as an install of the other tool's archive leaves them.
    const std::string kept = keptIndexPath(downloads());
    fs::remove(pathOf(kept));
    fs::copy_file(pathOf(wwwPath("other-1.0.7.zip.index")), pathOf(kept));
    const std::string archive = readFile(wwwPath("other-1.0.8.zip")),
                      index = readFile(wwwPath("other-1.0.8.zip.index"));
    const std::string manifest =
        "{\"version\":\"1.0.8\",\"games\":{\"1.0.8\":{\"name\":\"other-1.0.8.zip\",\"size\":" +
        std::to_string(archive.size()) + ",\"md5\":\"" + md5Of(archive) + "\",\"sha256\":\"" +
        sha256HexOf(archive) + "\",\"force\":true,\"index\":{\"name\":\"other-1.0.8.zip.index\",\"size\":" +
        std::to_string(index.size()) + ",\"sha256\":\"" + sha256HexOf(index) + "\"}}}}";
    ASSERT_TRUE(writeWww("version.json", manifest));
    const PatchPlan whole = planOf("other-1.0.7.zip.index", "other-1.0.8.zip.index");
    ASSERT_FALSE(whole.fullDownload);
    ASSERT_TRUE(server.clearRequests());
    const RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), nextTree);
    // Whole entries: the changed files' compressed bytes, not their chunks.
    uint64_t asked = 0;
    for (const auto& [first, last] : askedSpans("/other-1.0.8.zip")) asked += last - first + 1;
    EXPECT_EQ(asked, whole.fetchBytes);
    EXPECT_GT(whole.fetchBytes, plan.fetchBytes);
#endif
}

}  // namespace
}  // namespace veltrano::test
