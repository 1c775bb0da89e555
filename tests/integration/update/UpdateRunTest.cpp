// veltrano-update end to end against veltrano-devserver.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "UpdateFixture.h"
#include "net/DownloadFile.h"
#include "pack/Pack.h"
#include "support/TestEnv.h"
#include "support/TestProxy.h"
#include "support/TestUtil.h"
#include "update/Digest.h"

namespace veltrano::test {
namespace {

namespace fs = std::filesystem;
using veltrano::test::treeSnapshot;

// How treeSnapshot shows a file the updater wrote.
#ifdef _WIN32
const std::string kPlainFile = "rw ";
// veltrano-update keeps its archives in the user's local application data, which a test cannot point
// into a folder of its own on Windows.
#define VELTRANO_SEES_DOWNLOADS 0
#else
// 420 is 0644 written in decimal. treeSnapshot shows the mode, then a space, then the content, as
// in kPlainFile + "1.0.7" below.
const std::string kPlainFile = "420 ";
// Gates the checks that look into downloadDir(). It is 0 on Windows, where the updater does not
// use that folder.
#define VELTRANO_SEES_DOWNLOADS 1
#endif
// The reason passed to VELTRANO_LINUX_ONLY by tests that inspect the default download folder.
[[maybe_unused]] constexpr const char* kSharedDownloads =
    "the download folder is the user's local application data on Windows, shared by all tests";

std::string manifestWith(const std::string& version, const std::string& name, long long size,
                         const std::string& md5, const std::string& extraEntry = "",
                         const std::string& extraTop = "") {
    // For example, ("1.0.7", "a.zip", 5, "ab") gives
    // {"version":"1.0.7","games":{"1.0.7":{"name":"a.zip","size":5,"md5":"ab"}}}. extraEntry goes
    // inside the entry after md5. extraTop goes first at the top level, so it must end with a
    // comma.
    return "{" + extraTop + "\"version\":\"" + version + "\",\"games\":{\"" + version + "\":{\"name\":\"" +
           name + "\",\"size\":" + std::to_string(size) + ",\"md5\":\"" + md5 + "\"" + extraEntry + "}}}";
}

std::vector<std::string> reportTypes(DevServer& server) {
    std::vector<std::string> types;
    for (const auto& r : server.reports())
        types.push_back(r.fields.count("data_type") ? r.fields.at("data_type") : "?");
    return types;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

class UpdateRun : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        if (HasFatalFailure()) return;
        makeGameFolder();
        pack("1.0.7");
        // The default config points every URL at the devserver, with game_dir "game" and run.sh as
        // the executable.
        writeConfig();
    }
    // Counts the requests for one archive, the 1.0.7 one unless another path is given.
    int archiveRequests(const std::string& path = "/game-1.0.7.zip") { return server.requestCount(path); }
};

TEST_F(UpdateRun, FirstInstallDownloadsExtractsAndReports) {
    // A download folder of its own: on Windows the default one is shared with earlier tests, which may
    // have left this very archive there.
    const std::string downloads = env.root() + "/downloads/";
    RunResult r = runUpdate({"--download-dir", downloads});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(env.readFile("game/version"), "1.0.7");
    EXPECT_EQ(env.readFile("game/data/readme.txt"), "hello");
    EXPECT_EQ(env.readFile("game/data/maps/world.bin"),
              readAbsolute(env.root() + "/src/data/maps/world.bin"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(env.path("game/run.sh").c_str(), &st), 0);
    // Checks that the owner's execute bit, 0100, set on run.sh in the source folder, is still set
    // after extraction.
    EXPECT_NE(st.st_mode & 0100, 0u);
#endif
    // Eleven requests: one for the archive's end, fetched first, and ten ranges for the body.
    EXPECT_EQ(archiveRequests(), 11);  // the default ten ranges, and the end fetched first
    EXPECT_TRUE(env.exists("Install.log"));
    EXPECT_NE(r.out.find("finished: the game is up to date"), std::string::npos);
#if VELTRANO_SEES_DOWNLOADS
    // The archive stays; no piece is left.
    EXPECT_TRUE(fs::exists(downloads + "game-1.0.7.zip"));
    EXPECT_FALSE(fs::exists(downloads + "game-1.0.7.zip.tmp0"));
#endif
    auto types = reportTypes(server);
    // Every one of these report types must have been sent at least once during the run.
    for (const char* t : {"1001", "1003", "1007", "1008", "1010", "1012"})
        EXPECT_TRUE(contains(types, t)) << t;
    std::string log = env.readFile("Veltrano.log");
    EXPECT_NE(log.find("m_svrVer:1.0.7 m_curVer:1.0.0"), std::string::npos);
    // No bar to show full: the finish does not wait.
    EXPECT_EQ(log.find("the finish waits"), std::string::npos);
    // The reports that end the download and the run carry what was fetched: the manifest, the index
    // and the archive, and of the archive's end fetched first, what came before the download ended.
    const uint64_t size = static_cast<uint64_t>(packedSize());
    // The manifest and the index are fetched besides the archive.
    const uint64_t beside =
        fs::file_size(wwwPath("version.json")) + fs::file_size(wwwPath("game-1.0.7.zip.index"));
    const uint64_t atLeast = beside + size;
    // The lower bound is manifest, index and archive. The upper bound adds up to 1 MiB for the end
    // fetched first, capped at the archive size. A 300000-byte archive allows 300000 extra bytes,
    // and a 5 MiB archive allows 1048576.
    const uint64_t atMost = atLeast + std::min<uint64_t>(size, 1u << 20);
    for (const DevServerReport& report : server.reports()) {
        const std::string& type = report.fields.at("data_type");
        // Only reports 1010 and 1012 may carry bytes_fetched. Every other type must lack it.
        if (type != "1010" && type != "1012") {
            EXPECT_EQ(report.fields.count("bytes_fetched"), 0u) << type;
            continue;
        }
        ASSERT_EQ(report.fields.count("bytes_fetched"), 1u) << type;
        const uint64_t fetched = std::stoull(report.fields.at("bytes_fetched"));
        EXPECT_GE(fetched, atLeast) << type;
        EXPECT_LE(fetched, atMost) << type;
    }
}

TEST_F(UpdateRun, EqualVersionsFinishWithoutDownload) {
    ASSERT_TRUE(env.writeFile("game/version", "1.0.7"));
    ASSERT_TRUE(writeWww("version.json", manifestWith("1.0.7", "game-1.0.7.zip", packedSize(), packedMd5(),
                                                      ",\"force\":true")));
    // The installed version already equals the offered one, so even a forced entry must finish
    // with no archive request.
    RunResult r = runUpdate({"--json"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(archiveRequests(), 0);
    EXPECT_NE(r.out.find("{\"event\":\"result\",\"code\":0,\"status\":0"), std::string::npos);
    // readme.txt was never installed, so its absence proves nothing was extracted.
    EXPECT_FALSE(env.exists("game/data/readme.txt"));
    EXPECT_TRUE(env.exists("Install.log"));
}

TEST_F(UpdateRun, ALineBreakAfterTheLocalVersionMakesItDiffer) {
    // The trailing newline makes "1.0.7\n" differ from "1.0.7", so the comparison is byte for
    // byte. The version written by the install has no newline.
    ASSERT_TRUE(env.writeFile("game/version", "1.0.7\n"));
    ASSERT_TRUE(writeWww("version.json", manifestWith("1.0.7", "game-1.0.7.zip", packedSize(), packedMd5(),
                                                      ",\"force\":true")));
    RunResult r = runUpdate();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_GT(archiveRequests(), 0);
    EXPECT_EQ(env.readFile("game/version"), "1.0.7");
}

TEST_F(UpdateRun, OnlyForceTrueUpdatesAnInstalledGame) {
    const std::string md5 = packedMd5();
    const long long size = packedSize();
    // Only the JSON boolean true counts as forcing. A missing force, 1, the string "true" and
    // false all leave the installed 1.0.8 alone with no archive fetched.
    for (const char* force : {"", ",\"force\":1", ",\"force\":\"true\"", ",\"force\":false"}) {
        SCOPED_TRACE(force);
        ASSERT_TRUE(env.writeFile("game/version", "1.0.8"));
        ASSERT_TRUE(writeWww("version.json", manifestWith("1.0.7", "game-1.0.7.zip", size, md5, force)));
        // The request log is cleared in each iteration, so the count of 0 applies to that run
        // alone.
        server.clearRequests();
        RunResult r = runUpdate();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(archiveRequests(), 0);
        EXPECT_EQ(env.readFile("game/version"), "1.0.8");
    }
    // An older offered version is installed when forced, and a hand-placed file goes with the old game.
    ASSERT_TRUE(env.writeFile("game/mods/hand-placed.txt", "mine"));
    ASSERT_TRUE(
        writeWww("version.json", manifestWith("1.0.7", "game-1.0.7.zip", size, md5, ",\"force\":true")));
    RunResult r = runUpdate();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(env.readFile("game/version"), "1.0.7");
    EXPECT_FALSE(env.exists("game/mods/hand-placed.txt"));
    EXPECT_FALSE(env.exists("game/mods"));
}

TEST_F(UpdateRun, FallsBackToTheSecondVersionUrl) {
    ASSERT_TRUE(writeWww("down.json", "{}"));
    // reset_after 0 breaks each connection to down.json, so every attempt on it fails.
    ASSERT_TRUE(server.addFault(R"({"path":"/down.json","reset_after":0})"));
    writeConfig(server.url("/down.json"), server.url("/version.json"));
    RunResult r = runUpdate();
    ASSERT_EQ(r.status, 0) << r.out;
    // Three attempts on the first URL, then the second URL succeeds on its first try.
    EXPECT_EQ(server.requestCount("/down.json"), 3);
    EXPECT_EQ(server.requestCount("/version.json"), 1);
}

TEST_F(UpdateRun, BothVersionUrlsDownEndsWith1101) {
    ASSERT_TRUE(writeWww("down1.json", "{}"));
    ASSERT_TRUE(writeWww("down2.json", "{}"));
    ASSERT_TRUE(server.addFault(
        R"([{"path":"/down1.json","reset_after":0},{"path":"/down2.json","reset_after":0}])"));
    writeConfig(server.url("/down1.json"), server.url("/down2.json"));
    RunResult r = runUpdate({"--json"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(server.requestCount("/down1.json"), 3);
    // Three attempts on the first URL and two on the second before giving up with status 3 and
    // code 1101.
    EXPECT_EQ(server.requestCount("/down2.json"), 2);
    EXPECT_NE(r.out.find("\"code\":1101"), std::string::npos);
    EXPECT_NE(env.readFile("Veltrano.log").find("downloadVerFile errcode:"), std::string::npos);
}

TEST_F(UpdateRun, ErrorStatusesAndJunkCountAsFailedAttempts) {
    // 404 on the first URL moves on at once, then two non-JSON answers on the second: 1101, never a
    // silent stall.
    ASSERT_TRUE(writeWww("junk.json", "<html>maintenance</html>"));
    writeConfig(server.url("/missing.json"), server.url("/junk.json"));
    RunResult r = runUpdate();
    EXPECT_EQ(r.status, 3) << r.out;
    // A 404 is tried once. The non-JSON answer is tried twice, and the log quotes it and records
    // the parse error.
    EXPECT_EQ(server.requestCount("/missing.json"), 1);
    EXPECT_EQ(server.requestCount("/junk.json"), 2);
    std::string log = env.readFile("Veltrano.log");
    EXPECT_NE(log.find("downloadVerFile data:<html>maintenance</html>"), std::string::npos);
    EXPECT_NE(log.find("downloadVerFile json err"), std::string::npos);
}

TEST_F(UpdateRun, ManifestWithoutAnEntryOrWithWrongTypesEndsWith1101) {
    // An entry under another version, a size given as a string, a version given as a number, and
    // no version at all. Each is asked for once and ends with status 3, so a malformed manifest is
    // not fetched again.
    for (const std::string& body :
         {std::string(R"({"version":"1.0.7","games":{"1.0.6":{"name":"a.zip","size":1,"md5":"x"}}})"),
          std::string(R"({"version":"1.0.7","games":{"1.0.7":{"name":"a.zip","size":"12","md5":"x"}}})"),
          std::string(R"({"version":7})"), std::string(R"({"games":{}})")}) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(writeWww("version.json", body));
        server.clearRequests();
        RunResult r = runUpdate();
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_EQ(server.requestCount("/version.json"), 1);
    }
}

TEST_F(UpdateRun, DigestNeverMatchingTriesThreeTimesOnEachBase) {
    fs::create_directories(wwwPath("a"));
    fs::create_directories(wwwPath("b"));
    fs::copy_file(wwwPath("game-1.0.7.zip"), wwwPath("a/game-1.0.7.zip"));
    fs::copy_file(wwwPath("game-1.0.7.zip"), wwwPath("b/game-1.0.7.zip"));
    ASSERT_TRUE(writeWww("version.json",
                         manifestWith("1.0.7", "game-1.0.7.zip", packedSize(),
                                      "00000000000000000000000000000000", "", "\"downloadThread\":1,")));
    // The two game bases are www/a and www/b, each holding a copy of the archive.
    writeConfig("", "", server.url("/a/"), server.url("/b/"));
    RunResult r = runUpdate({"--json"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_EQ(server.requestCount("/a/game-1.0.7.zip"), 4);  // the first attempt also fetched the end
    EXPECT_EQ(server.requestCount("/b/game-1.0.7.zip"), 3);
#if VELTRANO_SEES_DOWNLOADS
    // An archive that never matched its digest is not kept.
    EXPECT_FALSE(fs::exists(downloadDir() + "game-1.0.7.zip"));
#endif
    EXPECT_FALSE(env.exists("game"));
    std::string log = env.readFile("Veltrano.log");
    size_t mismatches = 0;
    for (size_t at = log.find("md5 mismatch"); at != std::string::npos; at = log.find("md5 mismatch", at + 1))
        ++mismatches;
    // Six mismatches: three attempts on each base.
    EXPECT_EQ(mismatches, 6u);
}

TEST_F(UpdateRun, UpperCaseDigestAndGameUrlJoinedVerbatim) {
    fs::create_directories(wwwPath("files"));
    fs::copy_file(wwwPath("game-1.0.7.zip"), wwwPath("files/game-1.0.7.zip"));
    std::string upper = packedMd5();
    // The digest is sent in upper case to show that its case does not matter.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The name "1.0.7.zip" is appended to "/files/game-", which makes /files/game-1.0.7.zip.
    ASSERT_TRUE(writeWww("version.json", manifestWith("1.0.7", "1.0.7.zip", packedSize(), upper)));
    // "game_url" ends in "game-": the name is appended with nothing in between.
    writeConfig("", "", server.url("/files/game-"), server.url("/files/game-"));
    RunResult r = runUpdate();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(server.requestCount("/files/game-1.0.7.zip"), 11);  // ten ranges and the end
    EXPECT_EQ(env.readFile("game/version"), "1.0.7");
}

TEST_F(UpdateRun, FailedInstallationKeepsTheInstalledGame) {
    ASSERT_EQ(runUpdate().status, 0);
    const auto installed = treeSnapshot(env.path("game"));
    // The snapshot value is the mode prefix followed by the file's content.
    ASSERT_EQ(installed.at("version"), kPlainFile + "1.0.7");

    // Damaged: the digest matches, one entry's data does not.
    pack("1.0.8");
    std::string zip = readAbsolute(wwwPath("game-1.0.8.zip"));
    size_t at = zip.find("data/maps/world.bin");
    ASSERT_NE(at, std::string::npos);
    // XORs bytes 200 through 1999 past the first occurrence of the entry's name, which damages
    // that entry's data. The digest below is computed over the damaged file, so it matches.
    for (size_t i = at + 200; i < at + 2000; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x33);
    ASSERT_TRUE(writeWww("bad.zip", zip));
    // Mismatch: the 1.0.6 archive offered as 1.0.8.
    pack("1.0.6");
    struct Case {
        const char* archive;
        int status;
        const char* logged;
    };
    // A damaged entry ends with status 5, and an archive whose version file disagrees with the
    // manifest ends with status 6. Both must leave the installed game unchanged.
    for (const Case& c :
         {Case{"bad.zip", 5, "can not read zip file data/maps/world.bin"},
          Case{"game-1.0.6.zip", 6, "version after extraction \"1.0.6\" differs from \"1.0.8\""}}) {
        SCOPED_TRACE(c.archive);
        ASSERT_TRUE(writeWww(
            "version.json",
            manifestWith("1.0.8", c.archive, static_cast<long long>(fs::file_size(wwwPath(c.archive))),
                         fileMd5(wwwPath(c.archive)), ",\"force\":true")));
        RunResult r = runUpdate();
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(treeSnapshot(env.path("game")), installed);
        // Neither the staging folder nor the folder holding the old game may remain after a
        // refused install.
        EXPECT_FALSE(env.exists("game.veltrano-staging"));
        EXPECT_FALSE(env.exists("game.veltrano-old"));
        EXPECT_NE(env.readFile("Veltrano.log").find(c.logged), std::string::npos);
    }
#if VELTRANO_SEES_DOWNLOADS
    // A failed extraction removes its archive, so the next start downloads it again.
    EXPECT_FALSE(fs::exists(downloadDir() + "bad.zip"));
#endif
}

TEST_F(UpdateRun, KilledInstallationLeavesTheOldGameWholeUntilTheUpdateRunsAgain) {
    ASSERT_EQ(runUpdate().status, 0);
    const auto gameA = treeSnapshot(env.path("game"));
    const std::string savedA = env.root() + "/saved-a";
    // The saved copy restores the old game before each attempt, because an attempt that goes too
    // far may change it.
    fs::copy(env.path("game"), savedA, fs::copy_options::recursive);
    ASSERT_EQ(treeSnapshot(savedA), gameA);

    // Many stored entries, so that the installation takes a while to get through.
    const std::string big = env.root() + "/big";
    fs::create_directories(big + "/levels");
    uint32_t x = 99;
    // 1500 files of 24 KiB from a linear congruential sequence. With --level 0 they are stored, so
    // extraction has a lot to write.
    for (int f = 0; f < 1500; ++f) {
        std::string bytes(24 * 1024, '\0');
        for (char& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        std::ofstream(big + "/levels/" + std::to_string(f) + ".dat", std::ios::binary) << bytes;
    }
    pack("2.0.0", {"--level", "0", "--force", "true"}, "big");
    auto gameB = treeSnapshot(big);
    gameB["version"] = kPlainFile + "2.0.0";
    const std::string staging = env.path("game.veltrano-staging");
    // Counts entries below the staging folder. A folder that is absent counts 0.
    auto stagedFiles = [&staging]() {
        size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    };

    // Kills the run once one file is staged, and again after 800 are staged, to catch two moments
    // of the installation.
    for (size_t files : {size_t{1}, size_t{800}}) {
        SCOPED_TRACE(files);
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            fs::remove_all(env.path("game"));
            fs::copy(savedA, env.path("game"), fs::copy_options::recursive);
            std::string error;
            const ChildId child = spawnChild({VELTRANO_UPDATE_PATH, "--dir", env.launcherDir()}, -1, &error);
            ASSERT_GT(child, 0) << error;
            bool ended = false;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            // Busy-waits with no sleep, so the kill lands as soon as the count is reached.
            while (!(ended = childEnded(child, nullptr)) && stagedFiles() < files &&
                   std::chrono::steady_clock::now() < giveUp) {
            }
            if (!ended) killChild(child);
            // Killed too late (the new game already in place) does not show what this is about.
            caught = !ended && env.readFile("game/version") != "2.0.0";
        }
        ASSERT_TRUE(caught) << "the installation was never caught in progress";

        // Port 1 on the loopback is not served, so the run fails at the manifest with status 3. It
        // must still put the old game back and clear staging.
        writeConfig("http://127.0.0.1:1/version.json", "http://127.0.0.1:1/version.json");
        RunResult down = runUpdate();
        EXPECT_EQ(down.status, 3) << down.out;
        EXPECT_EQ(treeSnapshot(env.path("game")), gameA);
        EXPECT_FALSE(fs::exists(staging));

        // With the server reachable again, the run completes the install of 2.0.0.
        writeConfig();
        RunResult up = runUpdate();
        EXPECT_EQ(up.status, 0) << up.out;
        EXPECT_EQ(treeSnapshot(env.path("game")), gameB);
    }
}

TEST_F(UpdateRun, RunsOfTwoSessionsOnOneFolderTakeTurns) {
    VELTRANO_LINUX_ONLY(
        "a second session's run needs a runtime folder of its own; the Windows mutex is one per session");
    ASSERT_EQ(runUpdate().status, 0);
    const std::string savedA = env.root() + "/saved-a";
    fs::copy(env.path("game"), savedA, fs::copy_options::recursive);
    const auto gameA = treeSnapshot(savedA);

    const std::string big = env.root() + "/big";
    fs::create_directories(big + "/levels");
    for (int f = 0; f < 400; ++f)
        std::ofstream(big + "/levels/" + std::to_string(f) + ".dat", std::ios::binary)
            << randomBytes(16 * 1024, 7 + static_cast<unsigned>(f));
    pack("2.0.0", {"--level", "0", "--force", "true"}, "big");
    auto gameB = treeSnapshot(big);
    gameB["version"] = kPlainFile + "2.0.0";
    // Slow enough that the second run starts while the first is in the phase named.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-2.0.0.zip","rate":300000})"));

    // The second run gets its own runtime folder, open only to its owner.
    const std::string secondRuntime = env.root() + "/runtime-2";
    fs::create_directories(secondRuntime);
    fs::permissions(secondRuntime, fs::perms::owner_all);
    const std::string staging = env.path("game.veltrano-staging");
    auto stagedFiles = [&staging] {
        size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    };
    auto logged = [this](const char* text) {
        return env.readFile("Veltrano.log").find(text) != std::string::npos;
    };
    struct Case {
        const char* when;
        std::function<bool()> reached;  // the first run's phase; empty: both start at once
    };
    // The second run starts at the same moment as the first, or only once the first has reached
    // the named phase.
    const Case cases[] = {
        {"both at once", nullptr},
        {"the first downloads", [&] { return logged("Updater::downloadGame"); }},
        {"the first extracts", [&] { return stagedFiles() >= 100; }},
        {"the first has the whole archive", [&] { return logged("Updater::decompressGame"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        fs::remove_all(env.path("game"));
        fs::copy(savedA, env.path("game"), fs::copy_options::recursive);
        fs::remove(env.path("Veltrano.log"));
        fs::remove_all(downloadDir());

        struct Run {
            ChildId child = -1;
            int status = -1;
            bool ended = false;
            std::map<std::string, std::string> gameAtEnd;
        } runs[2];
        std::string error;
        runs[0].child = spawnChild({VELTRANO_UPDATE_PATH, "--dir", env.launcherDir()}, -1, &error);
        ASSERT_GT(runs[0].child, 0) << error;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto poll = [&](Run& run) {
            if (run.ended || !childEnded(run.child, &run.status)) return;
            run.ended = true;
            // A run that says it is done must leave the new game whole, whatever the other does next.
            if (run.status == 0) run.gameAtEnd = treeSnapshot(env.path("game"));
        };
        auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
        // Waits for the phase, for the first run to end, or for the deadline, whichever comes
        // first.
        while (c.reached && !c.reached() && !runs[0].ended && std::chrono::steady_clock::now() < giveUp) {
            poll(runs[0]);
            pause();
        }
        runs[1].child = spawnChild({VELTRANO_UPDATE_PATH, "--dir", env.launcherDir()},
                                   ChildOptions{.env = {"XDG_RUNTIME_DIR=" + secondRuntime}}, &error);
        ASSERT_GT(runs[1].child, 0) << error;
        // Polls both runs until both have ended. A run that ends with status 0 records the game
        // tree at that moment.
        while (!(runs[0].ended && runs[1].ended) && std::chrono::steady_clock::now() < giveUp) {
            poll(runs[0]);
            poll(runs[1]);
            pause();
        }
        for (Run& run : runs) {
            if (!run.ended) {
                ADD_FAILURE() << "a run did not end";
                killChild(run.child);
            }
        }
        const auto game = treeSnapshot(env.path("game"));
        // At the end the game is wholly the old version or wholly the new one, never a mix.
        EXPECT_TRUE(game == gameA || game == gameB);
        for (const Run& run : runs) {
            // Runs that failed are skipped. Every run that succeeded must have seen the new game
            // whole.
            if (run.status != 0) continue;
            EXPECT_TRUE(run.gameAtEnd == gameB);
            EXPECT_TRUE(game == gameB);
        }
        // Here both go through: the second finds the game it would have installed.
        EXPECT_EQ(runs[0].status, 0);
        EXPECT_EQ(runs[1].status, 0);
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(env.exists("game.veltrano-old"));
    }
}

TEST_F(UpdateRun, TooLittleDiskSpaceEndsWith1121BeforeAnythingIsRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "tested on Linux only: a small file system is mounted for it";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    struct Mounts {
        std::vector<std::string> points;
        ~Mounts() {
            // The destructor detaches every mount, even when the test ends early through an
            // assertion.
            for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
        }
    } mounts;
    // The launcher folder itself on 2 MiB: the game fits, the next version does not.
    if (::mount("tmpfs", env.launcherDir().c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounts.points.push_back(env.launcherDir());
    const std::string smallDownloads = env.root() + "/small-downloads";
    fs::create_directories(smallDownloads);
    // A 1 MiB download folder cannot hold the roughly 3 MiB archive built below.
    ASSERT_EQ(::mount("tmpfs", smallDownloads.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounts.points.push_back(smallDownloads);
    writeConfig();
    ASSERT_EQ(runUpdate().status, 0);
    const auto installed = treeSnapshot(env.path("game"));

    fs::create_directories(env.root() + "/large");
    // 3 MiB of sequence bytes that do not compress, so the next archive stays about that large.
    std::string blob(3 << 20, '\0');
    uint32_t x = 5;
    for (char& c : blob) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    std::ofstream(env.root() + "/large/blob.bin", std::ios::binary) << blob;
    pack("1.0.8", {"--force", "true"}, "large");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int archiveRequests;  // a full download folder is found out before the download
    };
    // With the small download folder, the lack of room is found before any archive request. With
    // the default download folder, which is outside the tmpfs, the archive is downloaded in eleven
    // requests and the game folder is then found too small.
    for (const Case& c : {Case{"download folder", {"--json", "--download-dir", smallDownloads}, 0},
                          Case{"game folder", {"--json"}, 11}}) {
        SCOPED_TRACE(c.what);
        server.clearRequests();
        RunResult r = runUpdate(c.args);
        // Both cases end with status 12 and code 1121, with the old game untouched.
        EXPECT_EQ(r.status, 12) << r.out;
        EXPECT_NE(r.out.find("\"code\":1121"), std::string::npos) << r.out;
        EXPECT_EQ(archiveRequests("/game-1.0.8.zip"), c.archiveRequests);
        EXPECT_EQ(treeSnapshot(env.path("game")), installed);
        EXPECT_FALSE(env.exists("game.veltrano-staging"));
        EXPECT_NE(env.readFile("Veltrano.log").find("bytes needed,"), std::string::npos);
    }
    // The downloaded archive stays for when there is room, and is then installed without being
    // downloaded again.
    EXPECT_TRUE(fs::exists(downloadDir() + "game-1.0.8.zip"));
    // Remounting with 16 MiB makes room for the install. The run must use the archive already
    // downloaded, with no request for it.
    ASSERT_EQ(::mount("tmpfs", env.launcherDir().c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0)
        << std::strerror(errno);
    server.clearRequests();
    RunResult roomy = runUpdate();
    EXPECT_EQ(roomy.status, 0) << roomy.out;
    EXPECT_EQ(env.readFile("game/version"), "1.0.8");
    EXPECT_EQ(archiveRequests("/game-1.0.8.zip"), 0);
#endif
}

TEST_F(UpdateRun, RunningOutOfBlocksOrInodesWhileExtractingKeepsTheArchive) {
#ifdef _WIN32
    GTEST_SKIP() << "tested on Linux only: a small file system is mounted for it";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // Four hundred small files pass the space check by their bytes, but each takes a block and an
    // inode of its own.
    fs::create_directories(env.root() + "/many");
    for (int i = 0; i < 400; ++i)
        std::ofstream(env.root() + "/many/f" + std::to_string(i)) << std::string(100, 'x');
    struct Row {
        const char* what;
        const char* options;
        const char* version;
    } rows[] = {{"blocks", "size=1m", "2.1.0"}, {"inodes", "size=64m,nr_inodes=200", "2.2.0"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (::mount("tmpfs", env.launcherDir().c_str(), "tmpfs", 0, row.options) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        struct Unmount {
            std::string point;
            ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
        } unmount{env.launcherDir()};
        // A fresh tmpfs hides whatever was in the launcher folder. The config and game are written
        // again, and version.json is set back to 1.0.7 after the previous row's pack.
        pack("1.0.7");
        writeConfig();
        ASSERT_EQ(runUpdate().status, 0);
        const auto installed = treeSnapshot(env.path("game"));
        // Without the kept index, the update downloads the whole archive and extracts it.
        forgetInstalledIndex();
        pack(row.version, {"--force", "true"}, "many");
        const std::string archive = std::string("game-") + row.version + ".zip";
        RunResult r = runUpdate({"--json"});
        EXPECT_EQ(r.status, 12) << r.out;
        EXPECT_EQ(treeSnapshot(env.path("game")), installed);
        EXPECT_FALSE(env.exists("game.veltrano-staging"));
        EXPECT_NE(env.readFile("Veltrano.log").find("ran out of blocks or inodes"), std::string::npos);
#if VELTRANO_SEES_DOWNLOADS
        EXPECT_TRUE(fs::exists(downloadDir() + archive));
#endif
        // With room, the kept archive is installed without a byte fetched again.
        ASSERT_EQ(::mount("tmpfs", env.launcherDir().c_str(), "tmpfs", MS_REMOUNT, "size=64m,nr_inodes=4096"),
                  0)
            << std::strerror(errno);
        server.clearRequests();
        RunResult roomy = runUpdate();
        EXPECT_EQ(roomy.status, 0) << roomy.out;
        EXPECT_EQ(env.readFile("game/f399"), std::string(100, 'x'));
        EXPECT_EQ(archiveRequests("/" + archive), 0);
    }
#endif
}

TEST_F(UpdateRun, WithoutAFallbackNothingButThePrimaryIsAsked) {
    // Every transfer goes through a proxy of the test's, which sees each address asked for.
    TestProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    // There is no fallback version URL or game URL, so only the primary server is ever asked.
    ASSERT_TRUE(env.writeConfig(
        R"({"ver_url":")" + server.url("/version.json") + R"(","game_url":")" + server.url("/missing/") +
        R"(","game_dir":"game","game_exe_name":"run.sh","proxy":")" + proxy.url() + R"("})"));
    RunResult r = runUpdate({"--json"});
    EXPECT_EQ(r.status, 4) << r.out;  // 1102 at once: the primary does not have the archive
    ASSERT_FALSE(proxy.requests().empty());
    // Every address the proxy was asked for must lie below the server's base URL.
    for (const ProxiedRequest& request : proxy.requests())
        EXPECT_EQ(request.target.rfind(server.baseUrl() + "/", 0), 0u)
            << request.method << " " << request.target;
}

TEST_F(UpdateRun, TheInstalledVersionsArchiveMakesRoomForTheNext) {
#ifdef _WIN32
    GTEST_SKIP() << "tested on Linux only: a small file system is mounted for it";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // A download folder that holds one archive of this game, not two.
    const std::string downloads = env.root() + "/small-downloads";
    fs::create_directories(downloads);
    // 5 MiB holds one archive of about 3 MiB but not two.
    if (::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=5m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{downloads};
    fs::create_directories(env.root() + "/large");
    for (const char* version : {"1.1.0", "1.2.0"}) {
        SCOPED_TRACE(version);
        // The seed is the version's third character, '1' or '2', so the two blobs differ. With
        // --level 0 the archives stay about 3 MiB.
        const std::string blob = randomBytes(3 << 20, static_cast<unsigned>(version[2]));
        std::ofstream(env.root() + "/large/blob.bin", std::ios::binary) << blob;
        pack(version, {"--force", "true", "--level", "0"}, "large");
        RunResult r = runUpdate({"--download-dir", downloads});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(env.readFile("game/blob.bin"), blob);
    }
    // The second install could only fit by removing the first archive, and the log must say so.
    EXPECT_NE(env.readFile("Veltrano.log").find("removed the unused archive game-1.1.0.zip"),
              std::string::npos);
#endif
}

TEST_F(UpdateRun, OnlyTheCurrentArchiveStaysInTheDownloadFolder) {
    VELTRANO_LINUX_ONLY(kSharedDownloads);
    ASSERT_EQ(runUpdate().status, 0);
    ASSERT_TRUE(fs::exists(downloadDir() + "game-1.0.7.zip"));
    // A leftover piece of the old archive and a file that belongs to no archive.
    std::ofstream(downloadDir() + "game-1.0.7.zip.tmp3") << "a leftover piece";
    std::ofstream(downloadDir() + "notes.txt") << "not an archive of this launcher";
    forgetInstalledIndex();
    pack("1.0.8", {"--force", "true"});
    ASSERT_EQ(runUpdate().status, 0);
    EXPECT_TRUE(fs::exists(downloadDir() + "game-1.0.8.zip"));
    EXPECT_FALSE(fs::exists(downloadDir() + "game-1.0.7.zip"));
    EXPECT_FALSE(fs::exists(downloadDir() + "game-1.0.7.zip.tmp3"));
    // After the 1.0.8 install, the old archive and its piece are gone, while the unrelated file
    // stays.
    EXPECT_TRUE(fs::exists(downloadDir() + "notes.txt"));
}

TEST_F(UpdateRun, ArchiveReachingOutsideIsRefused) {
    ZipWriter w;
    ASSERT_TRUE(w.open(wwwPath("evil.zip")));
    ASSERT_TRUE(w.addBytes("version", "1.0.7"));
    // An entry whose path climbs two folders above the game folder.
    ASSERT_TRUE(w.addBytes("../../evil.txt", "gotcha"));
    ASSERT_TRUE(w.close());
    ASSERT_TRUE(
        writeWww("version.json",
                 manifestWith("1.0.7", "evil.zip", static_cast<long long>(fs::file_size(wwwPath("evil.zip"))),
                              fileMd5(wwwPath("evil.zip")))));
    RunResult r = runUpdate();
    EXPECT_EQ(r.status, 5) << r.out;
    // The entry must not be written anywhere: neither above the launcher folder nor in it. The run
    // ends with status 5.
    EXPECT_FALSE(fs::exists(env.root() + "/evil.txt"));
    EXPECT_FALSE(env.exists("evil.txt"));
    EXPECT_NE(env.readFile("Veltrano.log").find("refusing entry ../../evil.txt"), std::string::npos);
}

TEST_F(UpdateRun, ArchiveWithoutDirectoryEntriesInstalls) {
    // An archive with no folder entries must still have its folders made from the file paths.
    pack("1.0.7", {"--no-dir-entries"});
    RunResult r = runUpdate();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(env.readFile("game/data/maps/world.bin"),
              readAbsolute(env.root() + "/src/data/maps/world.bin"));
}

TEST_F(UpdateRun, GameDirMustBeADedicatedSubdirectory) {
    ASSERT_TRUE(env.writeFile("keep.txt", "launcher file"));
    // An empty path, the launcher folder itself, a path leading out of it and an absolute path are
    // each refused with status 7, before the manifest is asked for. The launcher's own files stay.
    for (const char* dir : {"", ".", "../outside", "/abs"}) {
        SCOPED_TRACE(dir);
        writeConfig("", "", "", "", dir);
        server.clearRequests();
        RunResult r = runUpdate();
        EXPECT_EQ(r.status, 7) << r.out;
        EXPECT_EQ(server.requestCount("/version.json"), 0);
        EXPECT_EQ(env.readFile("keep.txt"), "launcher file");
        EXPECT_TRUE(env.exists("launcher.cfg"));
    }
}

TEST_F(UpdateRun, AKilledDownloadFetchesOnlyWhatItLacks) {
    VELTRANO_LINUX_ONLY(kSharedDownloads);
    fs::create_directories(env.root() + "/big");
    std::string blob;
    blob.reserve(4 << 20);
    uint32_t x = 12345;
    // 4 MiB of sequence bytes, stored with --level 0, so the archive's size is close to the
    // blob's.
    for (size_t i = 0; i < (4u << 20); ++i) {
        x = x * 1664525u + 1013904223u;
        blob += static_cast<char>(x >> 24);
    }
    { std::ofstream(env.root() + "/big/blob.bin", std::ios::binary) << blob; }
    pack("2.0.0", {"--level", "0", "--download-thread", "4"}, "big");
    const std::string zip = "game-2.0.0.zip";
    const uint64_t size = static_cast<uint64_t>(packedSize());
    // The piece size rounds up, and the last piece ends at size - 1 through the min below. For
    // example, size 4194500 gives chunk 1048625.
    const uint64_t chunk = (size + 3) / 4;
    // The first two pieces arrive whole; the last two trickle slowly enough to be caught on a busy machine.
    for (uint64_t i : {2, 3})
        ASSERT_TRUE(server.addFault("{\"path\":\"/" + zip + "\",\"range\":\"bytes=" +
                                    std::to_string(i * chunk) + "-\",\"rate\":100000}"));

    std::vector<std::string> argv{VELTRANO_UPDATE_PATH, "--dir", env.launcherDir()};
    std::string error;
    const ChildId child = spawnChild(argv, -1, &error);
    ASSERT_GT(child, 0) << error;
    auto caught = [&] {
        // The run is caught when pieces 0 and 1 are complete and pieces 2 and 3 each have at least
        // 200000 bytes.
        std::vector<uint64_t> c = DownloadFile::recordedCounts(downloadDir() + zip);
        return c.size() == 4 && c[0] == chunk && c[1] == chunk && c[2] >= 200000 && c[3] >= 200000;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!caught() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    killChild(child);
    ASSERT_TRUE(caught()) << "the download never got that far";
    // The archive must not have been assembled yet. Only its recorded pieces exist.
    ASSERT_FALSE(fs::exists(downloadDir() + zip));
    const std::vector<uint64_t> kept = DownloadFile::recordedCounts(downloadDir() + zip);

    server.clearFaults();
    server.clearRequests();
    RunResult r = runUpdate();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(env.readFile("game/blob.bin"), blob);
    EXPECT_EQ(fileMd5(downloadDir() + zip), packedMd5());
    // The whole pieces are not asked for again, the others continue after what they had.
    std::vector<std::string> expected;
    for (uint64_t i : {2, 3})
        expected.push_back("bytes=" + std::to_string(i * chunk + kept[i]) + "-" +
                           std::to_string(std::min(size, (i + 1) * chunk) - 1));
    auto ranges = server.ranges("/" + zip);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, expected);
    // Exactly the bytes not already kept are sent again.
    EXPECT_EQ(server.bytesSent("/" + zip), size - kept[0] - kept[1] - kept[2] - kept[3]);
}

TEST_F(UpdateRun, ProgressForScriptsAndForLogs) {
    // Stored, and slow enough for several progress samples.
    pack("1.0.7", {"--level", "0"});
    // 40000 B/s on a stored archive keeps the download long enough for several progress lines.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-1.0.7.zip","rate":40000})"));
    RunResult r = runUpdate({"--json"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // Every output line must be a JSON object with an "event" member.
    for (std::string line; std::getline(in, line);) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        ASSERT_TRUE(doc.IsObject()) << line;
        ASSERT_TRUE(doc.HasMember("event")) << line;
        lines.push_back(line);
    }
    // Gives the index of the first line containing the needle, or -1 when none does.
    auto index = [&](const std::string& needle) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    long checking = index(R"({"event":"phase","phase":"checking"})");
    long downloading = index(R"({"event":"phase","phase":"downloading"})");
    long progress =
        index(R"({"event":"progress","phase":"downloading","total":)" + std::to_string(packedSize()));
    long installing = index(R"({"event":"phase","phase":"installing"})");
    long result = index(R"({"event":"result","code":0,"status":0)");
    // The checking phase comes first, then downloading, then a progress line with the archive's
    // total, then installing. The result line comes last.
    EXPECT_EQ(checking, 0);
    EXPECT_GT(downloading, checking);
    EXPECT_GT(progress, downloading);
    EXPECT_GT(installing, progress);
    EXPECT_EQ(result, static_cast<long>(lines.size()) - 1);
    EXPECT_NE(index("\"bytesPerSecond\":"), -1);

    // Not a terminal and not JSON: plain lines, no cursor control.
    fs::remove_all(env.path("game"));
    fs::remove_all(downloadDir());
    r = runUpdate({"--interval", "0.2"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    // The plain output starts with the checking and downloading lines, shows a time left, and
    // names installing and the finish, all on whole lines.
    EXPECT_EQ(r.out.rfind("checking\ndownloading\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" left\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ninstalling\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("finished: the game is up to date\n"), std::string::npos) << r.out;
}

TEST_F(UpdateRun, ADownloadThatNeverMovesEndsWithTheStallStatus) {
    // The archive's ranges are held far longer than the run may last.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-1.0.7.zip","delay_ms":600000})"));
    // A stall timeout of 1 s, against ranges held for 600 s, must end the run with status 9 well
    // within the 60 s allowed.
    RunResult r = runUpdate({"--stall-timeout", "1"}, 60);
    EXPECT_EQ(r.status, 9) << r.out;
    EXPECT_NE(r.out.find("no progress for"), std::string::npos) << r.out;
    EXPECT_FALSE(env.exists("game/version"));
}

TEST_F(UpdateRun, ADownloadTricklingBelowAUsefulRateEndsWithTheStallStatus) {
    // Every byte moves the count, but ranges of 60 B/s make a line far below 1 KiB/s in all.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-1.0.7.zip","rate":60})"));
    // The bytes keep arriving, yet the rate stays so low that the run still ends with the stall
    // status.
    RunResult r = runUpdate({"--stall-timeout", "2"}, 60);
    EXPECT_EQ(r.status, 9) << r.out;
    EXPECT_NE(r.out.find("no progress for"), std::string::npos) << r.out;
    EXPECT_FALSE(env.exists("game/version"));
}

TEST_F(UpdateRun, LoginAfterTheUpdateStartsTheGame) {
    VELTRANO_LINUX_ONLY("the stand-in game is a shell script");
    RunResult r =
        runUpdate({"--token=abc", "--source=web", "--login", R"({"uid":12345,"callback_info":"cb"})"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The game writes its arguments; it runs detached, so give it a moment.
    std::string args;
    // The game runs detached, so args.txt is polled up to 250 times, 20 ms apart: at most 5 s.
    for (int i = 0; i < 250 && args.empty(); ++i) {
        args = env.readFile("game/args.txt");
        if (args.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(args.find("-uid:12345\n"), std::string::npos) << args;
    EXPECT_NE(args.find("-cbinfo:cb\n"), std::string::npos) << args;
    // The arguments given on the command line are passed on, in their order, after those derived
    // from the login message.
    EXPECT_NE(args.find("--token=abc\n--source=web\n"), std::string::npos) << args;
    EXPECT_NE(args.find("-gametoken:eyJ1aWQiOjEyMzQ1LCJjYWxsYmFja19pbmZvIjoiY2IifQ==\n"), std::string::npos)
        << args;
}

TEST_F(UpdateRun, LoginWithAMissingGameFails) {
    writeConfig("", "", "", "", "game", "no-such-game");
    RunResult r = runUpdate({"--json", "--login", R"({"uid":1})"});
    // The update itself succeeded, as code 0 shows, but starting a game that does not exist ends
    // with status 8 and says so.
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find("\"code\":0"), std::string::npos);
    EXPECT_NE(r.out.find("\"message\":\"the game could not be started\""), std::string::npos) << r.out;
}

TEST_F(UpdateRun, AMalformedLoginIsRefusedWithWhatIsWrongBeforeAnyUpdate) {
    const std::string outFile = env.root() + "/login.out";
    const int fd = createOutputFile(outFile);
    std::string error;
    const ChildId child =
        spawnChild({VELTRANO_UPDATE_PATH, "--dir", env.launcherDir(), "--login", R"({"uid":"x"})"},
                   ChildOptions{.stdoutFd = fd, .stderrFd = fd}, &error);
    closeFile(fd);
    ASSERT_GT(child, 0) << error;
    // Status 1 is returned before any archive request, and nothing is installed.
    EXPECT_EQ(waitChild(child), 1);
    EXPECT_NE(readAbsolute(outFile).find("--login: the message cannot be handed over: its \"uid\" is not a "
                                         "64-bit integer"),
              std::string::npos)
        << readAbsolute(outFile);
    EXPECT_EQ(archiveRequests(), 0);
    EXPECT_FALSE(env.exists("game/version"));
}

#ifndef _WIN32
TEST_F(UpdateRun, AClosedOrFailingOutputNeverStopsTheUpdate) {
    for (const char* redirect : {">&-", ">/dev/full"}) {
        SCOPED_TRACE(redirect);
        fs::remove_all(env.path("game"));
        fs::remove_all(downloadDir());
        std::string error;
        const ChildId child =
            spawnChild({"/bin/sh", "-c", std::string("exec \"$0\" --dir \"$1\" ") + redirect,
                        VELTRANO_UPDATE_PATH, env.launcherDir()},
                       -1, &error);
        ASSERT_GT(child, 0) << error;
        EXPECT_EQ(waitChild(child), 0);
        EXPECT_EQ(env.readFile("game/version"), "1.0.7");
    }
}
#endif

TEST_F(UpdateRun, PackerMergesReleasesAndRejectsBadUsage) {
    // Merging keeps the 1.0.7 entry and adds a forced 1.0.8 entry, with six download threads at
    // the top level.
    pack("1.0.8", {"--merge", wwwPath("version.json"), "--force", "true", "--download-thread", "6"});
    rapidjson::Document doc;
    std::string text = readAbsolute(wwwPath("version.json"));
    doc.Parse(text.c_str());
    ASSERT_TRUE(doc.IsObject()) << text;
    EXPECT_STREQ(doc["version"].GetString(), "1.0.8");
    EXPECT_EQ(doc["downloadThread"].GetInt(), 6);
    EXPECT_STREQ(doc["games"]["1.0.7"]["name"].GetString(), "game-1.0.7.zip");
    EXPECT_TRUE(doc["games"]["1.0.8"]["force"].GetBool());
    EXPECT_EQ(doc["games"]["1.0.8"]["size"].GetInt64(),
              static_cast<int64_t>(fs::file_size(wwwPath("game-1.0.8.zip"))));

    auto packStatus = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VELTRANO_PACK_PATH);
        std::string error;
        return waitChild(spawnChild(args, -1, &error));
    };
    const std::string out = env.root() + "/packed";
    // Usage errors end with status 1: no --game, level 12, and a name that leads out of the output
    // folder. A missing game folder and a merge file that is not JSON end with status 2.
    EXPECT_EQ(packStatus({"--version", "1"}), 1);
    EXPECT_EQ(packStatus({"--game", env.root() + "/src", "--version", "1", "--level", "12"}), 1);
    EXPECT_EQ(packStatus({"--game", env.root() + "/src", "--version", "1", "--name", "../x.zip"}), 1);
    EXPECT_EQ(packStatus({"--game", env.root() + "/nowhere", "--version", "1", "--out-dir", out}), 2);
    ASSERT_TRUE(writeWww("broken.json", "{not json"));
    EXPECT_EQ(packStatus({"--game", env.root() + "/src", "--version", "1", "--out-dir", out, "--merge",
                          wwwPath("broken.json")}),
              2);
    // A failed pack writes neither a manifest nor an archive.
    EXPECT_FALSE(fs::exists(out + "/version.json"));
    EXPECT_FALSE(fs::exists(out + "/game-1.zip"));
}

TEST_F(UpdateRun, AnOversizedManifestIsNeitherKeptNorLogged) {
    // Not JSON and far beyond any manifest: every attempt stops early and quotes nothing of it.
    ASSERT_TRUE(writeWww("version.json", std::string(16u << 20, 'x')));
    RunResult r = runUpdate();
    EXPECT_EQ(r.status, 3) << r.out;
    const std::string log = env.readFile("Veltrano.log");
    // The log stays under 256 KiB and records the size limit instead of quoting the body.
    EXPECT_LT(log.size(), 256u * 1024);
    EXPECT_NE(log.find("response body larger than"), std::string::npos);
}

TEST_F(UpdateRun, AClosedOutputEndsTheDisplayNotTheUpdate) {
#ifdef _WIN32
    GTEST_SKIP() << "tested on Linux only: the test holds the manifest back on a POSIX socket until it "
                    "has closed the updater's output pipe";
#else
    // The manifest comes from a listener of the test's own, answered only once the reader is gone.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string verUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/version.json";
    writeConfig(verUrl, verUrl);
    // The installed version matches the one the listener serves, so the run needs no download.
    ASSERT_TRUE(env.writeFile("game/version", "1.0.7"));

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string error;
    const pid_t pid = spawnChild({VELTRANO_UPDATE_PATH, "--dir", env.launcherDir()}, out[1], &error);
    ::close(out[1]);
    ASSERT_GT(pid, 0) << error;
    std::string first;
    char c = 0;
    while (first.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) first += c;
    ::close(out[0]);  // as head -1 does
    EXPECT_EQ(first, "checking\n");

    // Answer every manifest request until the run ends (a slow machine may see a retry).
    const std::string body = R"({"version":"1.0.7","games":{}})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "veltrano-update did not end";
        }
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string request;
        char buf[4096];
        ssize_t n = 0;
        // Reads until the end of the request's headers, then sends the one answer and closes the
        // connection.
        while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0)
            request.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(::write(conn, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ::close(conn);
    }
    ::close(listener);
    // The run must end with status 0 and not by a signal, even though its output pipe was closed
    // early.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(env.readFile("Veltrano.log").find("m_svrVer:1.0.7 m_curVer:1.0.7"), std::string::npos);
#endif
}

TEST_F(UpdateRun, UsageAndConfigurationErrors) {
    // An unknown option and a non-numeric interval end with status 1. --help ends with 0 and
    // documents the exit statuses.
    EXPECT_EQ(runUpdate({"--bogus"}).status, 1);
    EXPECT_EQ(runUpdate({"--interval", "zero"}).status, 1);
    RunResult help = runUpdate({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    fs::remove(env.path("launcher.cfg"));
    // A missing launcher.cfg and a config that is not a JSON object both end with status 2.
    EXPECT_EQ(runUpdate().status, 2);
    ASSERT_TRUE(env.writeConfig("[1,2]"));
    EXPECT_EQ(runUpdate().status, 2);
}

}  // namespace
}  // namespace veltrano::test
