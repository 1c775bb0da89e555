// The Updater driven in-process: its callback contract, seen from the window's side.

#include "update/Updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "UpdateFixture.h"
#include "config/LauncherConfig.h"
#include "net/DownloadFile.h"
#include "net/HTTPRequest.h"
#include "net/Scheduler.h"
#include "platform/FileUtils.h"
#include "platform/InstallLock.h"
#include "support/TestUtil.h"
#include "update/Install.h"

namespace veltrano::test {
namespace {

// Drives the Updater in-process against a local dev server, recording each callback and checking
// the order, count, values and thread of the reports a window would see. The UpdaterRun fixture
// owns every Updater it makes through fresh(), runs the shared Scheduler by ticking it from the
// test thread, and in TearDown destroys the updaters and waits until no HTTPRequest is alive, so
// one test's transfers never reach the next. Tests set server faults (throttling, delays,
// statuses, resets) or hold another run's lock before starting, then compare the game folder, the
// server's request log and Veltrano.log with the expected outcome. Event keeps one callback's
// arguments as given.
struct Event {
    int state;
    int code;
    // For a Progress report the checks read a as the total and b as the amount done so far; an
    // outcome carries zeros here.
    double a, b;
    // True when the callback ran on the thread that called run(); reports delivered straight from
    // a worker thread show up as false.
    bool onCaller;
};

class UpdaterRun : public UpdateFixture {
protected:
    // Runs a fresh Updater to its outcome the way the window does: 30 ms ticks on this thread.
    std::vector<Event> run(Updater* updater, int timeoutSeconds = 60) {
        // Guards events, since the callback may arrive on another thread while the loop below
        // runs.
        std::mutex m;
        std::vector<Event> events;
        std::atomic<bool> ended{false};
        // Taken once so each callback can compare its own thread with the one that ticks.
        const auto caller = std::this_thread::get_id();
        updater->setCallback([&](Updater::UpdaterState s, Updater::UpdaterCode c, double a, double b) {
            std::lock_guard<std::mutex> g(m);
            events.push_back({s, c, a, b, std::this_thread::get_id() == caller});
            // Any code but Progress is the outcome and ends the waiting loop; calls after it are
            // still recorded.
            if (c != Updater::Progress) ended = true;
        });
        updater->start();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        // Each pass ticks the Scheduler by 0.03 s to match the 30 ms sleep, so work queued for the
        // main thread runs here; past the deadline the events seen so far are returned and the
        // test fails on their content.
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            Scheduler::instance()->tick(0.03f);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Late calls after the outcome would show up here.
        for (int i = 0; i < 10; ++i) {
            // Ten more ticks, about 300 ms, let a report sent after the outcome be delivered and
            // counted, which the once-only checks rely on.
            Scheduler::instance()->tick(0.03f);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // The callback holds m and events by reference and both die when run returns, so it is
        // cleared under the lock a running call would hold.
        std::lock_guard<std::mutex> g(m);
        updater->setCallback(nullptr);
        return events;
    }

    // Loads the config the test just wrote before constructing; the pointer stays valid until
    // updaters is cleared.
    Updater* fresh() {
        EXPECT_TRUE(env.loadConfig());
        updaters.push_back(std::make_unique<Updater>());
        return updaters.back().get();
    }

    // A game of one stored file of 2 MiB, so that a throttled download can be caught midway.
    std::string packBigGame(const std::string& version, const std::string& threads, size_t bytes = 2u << 20) {
        std::filesystem::create_directories(env.root() + "/big");
        std::string blob;
        // The high byte of a 32-bit linear congruential state seeded with 7 gives the same blob
        // every run, and such bytes do not shrink under compression.
        uint32_t x = 7;
        for (size_t i = 0; i < bytes; ++i) {
            x = x * 1664525u + 1013904223u;
            blob += static_cast<char>(x >> 24);
        }
        std::ofstream(env.root() + "/big/blob.bin", std::ios::binary) << blob;
        // Stored at level 0 with the given thread count, so the archive is little more than the 2
        // MiB default (2u << 20 = 2097152 bytes).
        pack(version, {"--level", "0", "--download-thread", threads}, "big");
        return blob;
    }

    // Runs to the outcome, ticking this thread; the outcome is in the snapshot.
    Updater::Snapshot runToEnd(Updater* updater) {
        // No callback is set here; the outcome is read from the snapshot once ended() holds.
        updater->start();
        EXPECT_TRUE(pumpUntil([&] { return updater->ended(); }));
        return updater->snapshot();
    }

    size_t logCount(const std::string& text) {
        const std::string log = env.readFile("Veltrano.log");
        size_t n = 0;
        // The search restarts one character past each match, so overlapping matches count: "aa" in
        // "aaa" counts 2.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    // Clearing it destroys the runs, which tests use to stop a run midway and to free the game
    // folder's lock.
    std::vector<std::unique_ptr<Updater>> updaters;

    // Reports may still travel when a test has what it waited for (nothing pauses before the outcome):
    // they are delivered, and their threads joined, before the next test.
    void TearDown() override {
        // Updaters go first so their transfers stop; only then can the live request count reach
        // zero.
        updaters.clear();
        EXPECT_TRUE(pumpUntil([] { return HTTPRequest::liveCount() == 0; }));
        UpdateFixture::TearDown();
    }
};

TEST_F(UpdaterRun, ArchiveOf250EntriesIsInstalledByItsBytesThenFinishesOnce) {
    // Files f1000 to f1248; with the version file installed beside them that makes 250 entries.
    std::filesystem::create_directories(env.root() + "/many");
    for (int i = 0; i < 249; ++i)
        std::ofstream(env.root() + "/many/f" + std::to_string(1000 + i) + ".txt") << "file " << i;
    pack("3.1.0", {"--no-dir-entries", "--download-thread", "3"}, "many");
    writeConfig();
    Updater* updater = fresh();
    // No game folder exists yet, so there is no local version and curVer reads 1.0.0.
    EXPECT_TRUE(updater->snapshot().noLocalVersion);
    EXPECT_EQ(updater->snapshot().curVer, "1.0.0");

    std::vector<Event> events = run(updater);
    ASSERT_FALSE(events.empty());
    // Progress reports split by state: Decompress ones against every other state, taken as the
    // download.
    std::vector<Event> unzip, download;
    for (const auto& e : events) {
        if (e.code != Updater::Progress) continue;
        (e.state == Updater::Decompress ? unzip : download).push_back(e);
    }
    // Installing counts the bytes written, up to all of the game's.
    double installed = 0;
    // The bytes actually on disk after the run are the total every install report must name.
    for (const auto& e : std::filesystem::recursive_directory_iterator(env.path("game")))
        if (e.is_regular_file()) installed += static_cast<double>(e.file_size());
    ASSERT_FALSE(unzip.empty());
    double written = 0;
    // Each install report names the same total and a count that never goes down, ending exactly at
    // the total.
    for (const Event& e : unzip) {
        EXPECT_EQ(e.a, installed);
        EXPECT_GE(e.b, written);
        written = e.b;
    }
    EXPECT_EQ(written, installed);
    double last = 0;
    // Download reports name the archive's packed size, never go backwards and are all delivered on
    // the ticking thread.
    for (const auto& e : download) {
        EXPECT_EQ(e.a, static_cast<double>(packedSize()));
        EXPECT_GE(e.b, last);
        last = e.b;
        EXPECT_TRUE(e.onCaller);
    }
    // The outcome is Finish/Ok with both numbers zero, and it is the only non-Progress event, so
    // nothing is reported twice.
    const Event& end = events.back();
    EXPECT_EQ(end.state, Updater::Finish);
    EXPECT_EQ(end.code, Updater::Ok);
    EXPECT_EQ(end.a, 0);
    EXPECT_EQ(end.b, 0);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return e.code != Updater::Progress; }),
              1);
    EXPECT_TRUE(updater->ended());
    // The thread count 3 comes from the manifest; the last file, i = 248, holds "file 248".
    EXPECT_EQ(updater->snapshot().downloadThread, 3);
    EXPECT_EQ(updater->snapshot().curVer, "3.1.0");
    EXPECT_EQ(env.readFile("game/f1248.txt"), "file 248");
}

TEST_F(UpdaterRun, EqualVersionsNotifyOnlyFinish) {
    makeGameFolder();
    pack("1.0.7", {"--download-thread", "7"});
    writeConfig();
    // Local version equals the server's, so no download or install report is expected.
    ASSERT_TRUE(env.writeFile("game/version", "1.0.7"));
    Updater* updater = fresh();
    EXPECT_FALSE(updater->snapshot().noLocalVersion);
    std::vector<Event> events = run(updater);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, Updater::Finish);
    EXPECT_EQ(events[0].code, Updater::Ok);
    EXPECT_TRUE(events[0].onCaller);
    // Stored although nothing is downloaded.
    EXPECT_EQ(updater->snapshot().downloadThread, 7);
    EXPECT_EQ(updater->snapshot().svrVer, "1.0.7");
}

TEST_F(UpdaterRun, ResumedBytesAreTheSpeedBase) {
    packBigGame("1.1.0", "1");
    writeConfig();
    // Throttles the archive so the direct download below can be stopped partway.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-1.1.0.zip","rate":1000000})"));
    // An earlier run of the same plan stopped after 600000 bytes or more.
    const std::string zipPath = FileUtils::instance()->writableDirectory() + "game-1.1.0.zip";
    bool ended = false;
    // One-thread DownloadFile on the same URL, path, size and digest the Updater will use,
    // standing for an earlier run; any non-progress event sets ended.
    DownloadFile* earlier = DownloadFile::create(
        [&](unsigned event, DownloadFile*) { ended |= event != kDownloadFileProgress; },
        server.url("/game-1.1.0.zip"), zipPath, static_cast<uint64_t>(packedSize()), 1, packedMd5());
    earlier->start();
    // ASSERT_FALSE(ended) then shows the 600000 bytes came before the transfer could finish or
    // fail.
    ASSERT_TRUE(pumpUntil([&] { return ended || earlier->getDownloadedTotal() >= 600000; }));
    ASSERT_FALSE(ended);
    earlier->cancel();
    ASSERT_TRUE(pumpUntil([&] { return ended; }));
    // One recorded count for the single thread, at least 600000 bytes kept on disk.
    const std::vector<uint64_t> kept = DownloadFile::recordedCounts(zipPath);
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_GE(kept[0], 600000u);
    // Cleared so the ranges below are only the Updater's requests.
    server.clearRequests();

    Updater* updater = fresh();
    std::vector<Event> events = run(updater);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, Updater::Ok);
    EXPECT_GE(updater->snapshot().baseBytes, kept[0]);
    EXPECT_LT(updater->snapshot().baseBytes, static_cast<uint64_t>(packedSize()));
    auto ranges = server.ranges("/game-1.1.0.zip");
    ASSERT_EQ(ranges.size(), 1u);
    // A single request from the kept count to the last byte; with kept 600000 and a 2097300-byte
    // archive it reads "bytes=600000-2097299".
    EXPECT_EQ(ranges[0], "bytes=" + std::to_string(kept[0]) + "-" + std::to_string(packedSize() - 1));
    // The reports that end the download and the run count what came this time, not what was kept.
    const std::string fetched = std::to_string(std::filesystem::file_size(wwwPath("version.json")) +
                                               std::filesystem::file_size(wwwPath("game-1.1.0.zip.index")) +
                                               (packedSize() - kept[0]));
    std::map<std::string, std::string> sent;
    // Reports may arrive after the outcome, so they are gathered by data_type until both carrying
    // bytes_fetched are present.
    ASSERT_TRUE(pumpUntil([&] {
        for (const DevServerReport& report : server.reports())
            if (report.fields.count("bytes_fetched"))
                sent[report.fields.at("data_type")] = report.fields.at("bytes_fetched");
        return sent.size() == 2;
    }));
    EXPECT_EQ(sent, (std::map<std::string, std::string>{{"1010", fetched}, {"1012", fetched}}));
}

TEST_F(UpdaterRun, AnEngineDestroyedMidDownloadStopsAndTheNextOneFinishes) {
    const std::string blob = packBigGame("1.2.0", "2");
    writeConfig();
    // Slowed so the first engine is still downloading when it is destroyed.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-1.2.0.zip","rate":400000})"));
    {
        Updater* first = fresh();
        std::atomic<bool> downloading{false};
        // Flags the first download report that has bytes done.
        first->setCallback([&](Updater::UpdaterState s, Updater::UpdaterCode c, double, double done) {
            if (s == Updater::Download && c == Updater::Progress && done > 0) downloading = true;
        });
        first->start();
        ASSERT_TRUE(pumpUntil([&] { return downloading.load(); }));
        // Destroys the engine mid-transfer; the block's pointer is not used afterwards.
        updaters.clear();
    }
    // Its transfers were stopped, not left to finish on their own.
    ASSERT_TRUE(pumpUntil([] { return HTTPRequest::liveCount() == 0; }));
    EXPECT_LT(server.bytesSent("/game-1.2.0.zip"), static_cast<uint64_t>(packedSize()));

    // The second run gets the archive at full speed and must install the exact blob.
    server.clearFaults();
    Updater* second = fresh();
    std::vector<Event> events = run(second);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, Updater::Ok);
    EXPECT_EQ(env.readFile("game/blob.bin"), blob);
    updaters.clear();
    EXPECT_TRUE(pumpUntil([] { return HTTPRequest::liveCount() == 0; }));
}

TEST_F(UpdaterRun, AnEngineDestroyedDuringExtractionIsJoinedAndTheNextOneFinishes) {
    std::filesystem::create_directories(env.root() + "/many");
    // File i holds 4000 copies of 'a' + i % 26, so f1399 (i = 399, 399 % 26 = 9) holds 'j'.
    for (int i = 0; i < 400; ++i)
        std::ofstream(env.root() + "/many/f" + std::to_string(1000 + i) + ".txt")
            << std::string(4000, 'a' + i % 26);
    pack("3.2.0", {"--no-dir-entries"}, "many");
    writeConfig();
    std::atomic<bool> extracting{false};
    // Counts callbacks after destruction has returned; destroyed is set only after clear() comes
    // back.
    std::atomic<int> afterEnd{0};
    std::atomic<bool> destroyed{false};
    {
        Updater* first = fresh();
        first->setCallback([&](Updater::UpdaterState s, Updater::UpdaterCode, double, double) {
            if (destroyed) ++afterEnd;
            if (s == Updater::Decompress) extracting = true;
        });
        first->start();
        ASSERT_TRUE(pumpUntil([&] { return extracting.load(); }));
        updaters.clear();  // joins the extraction thread, wherever it was
        destroyed = true;
    }
    // No ticks ran since destruction, so any report here came from a thread that outlived the
    // engine.
    EXPECT_EQ(afterEnd.load(), 0);
    // A stopped extraction leaves no staging folder; a finished one left a complete game.
    EXPECT_FALSE(env.exists("game.veltrano-staging"));
    // Extraction may have ended before destruction; then the game must be whole, down to the last
    // file.
    if (env.exists("game/version")) {
        EXPECT_EQ(env.readFile("game/f1399.txt"), std::string(4000, 'a' + 399 % 26));
    }

    // Removed so the second run installs from scratch; f1000 (i = 0) holds only 'a'.
    std::filesystem::remove_all(env.path("game"));
    Updater* second = fresh();
    std::vector<Event> events = run(second);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, Updater::Ok);
    EXPECT_EQ(env.readFile("game/f1000.txt"), std::string(4000, 'a'));
    updaters.clear();
}

// Entries are extracted while the archive arrives, yet nothing of it is reported before the
// archive matched its digest; when bytes were written twice meanwhile, it starts over from the
// finished archive.
TEST_F(UpdaterRun, ExtractionBeginsWhileTheArchiveArrivesAndCountsOnlyAfterItsDigest) {
    std::filesystem::create_directories(env.root() + "/early");
    std::map<std::string, std::string> files;
    uint32_t x = 11;
    for (int i = 0; i < 12; ++i) {
        // Twelve files of 50000 pseudo-random bytes from a generator seeded with 11; files keeps
        // them for the final comparison.
        std::string bytes(50000, '\0');
        for (char& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        files["f" + std::to_string(i) + ".bin"] = bytes;
        std::ofstream(env.root() + "/early/f" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
    }
    struct Case {
        const char* version;
        bool writtenTwice;
    };
    for (const Case& c : {Case{"3.3.0", false}, Case{"3.3.1", true}}) {
        SCOPED_TRACE(c.version);
        forgetInstalledIndex(FileUtils::instance()->writableDirectory());
        // Stored at level 0 in three ranges, with force set so every case is packed again.
        pack(c.version, {"--level", "0", "--download-thread", "3", "--force", "true"}, "early");
        writeConfig();
        const std::string archive = std::string("/game-") + c.version + ".zip";
        const uint64_t size = static_cast<uint64_t>(packedSize());
        // Rounded-up third: a 601000-byte archive gives chunk 200334 and ranges 0-200333,
        // 200334-400667, 400668-end.
        const uint64_t chunk = (size + 2) / 3;
        // The last range waits until the test lets it go; the first may be held as well and then be
        // answered with the whole file, which comes again from byte 0 over what the middle range
        // wrote (its f5.bin already extracted).
        ASSERT_TRUE(server.addFault(R"({"path":")" + archive + R"(","range":"bytes=)" +
                                    std::to_string(2 * chunk) + R"(-","delay_ms":600000})"));
        const std::string first = "bytes=0-" + std::to_string(chunk - 1);
        // The first range's text must not begin the whole-file range text: chunk-1 of 2003 against
        // size-1 of 20039 would match both.
        ASSERT_NE(("bytes=0-" + std::to_string(size - 1)).rfind(first, 0), 0u);  // not the end's fetch
        // The first range is held once and then answered with the whole file, so bytes from 0
        // overwrite what the middle range wrote.
        if (c.writtenTwice) {
            ASSERT_TRUE(server.addFault(R"({"path":")" + archive + R"(","range":")" + first +
                                        R"(","ignore_range":true,"delay_ms":600000,"times":1})"));
        }
        Updater* updater = fresh();
        std::mutex m;
        std::vector<Event> events;
        updater->setCallback([&](Updater::UpdaterState st, Updater::UpdaterCode code, double a, double b) {
            std::lock_guard<std::mutex> g(m);
            events.push_back({st, code, a, b, false});
        });
        updater->start();
        const std::string began = std::string("extracting game-") + c.version + ".zip while it downloads";
        // Waits for the log line of early extraction and a staged file: f5.bin comes from the
        // middle range when the first is held, otherwise f0.bin from the first.
        ASSERT_TRUE(pumpUntil([&] {
            return env.readFile("Veltrano.log").find(began) != std::string::npos &&
                   env.exists(c.writtenTwice ? "game.veltrano-staging/f5.bin"
                                             : "game.veltrano-staging/f0.bin");
        }));
        {
            std::lock_guard<std::mutex> g(m);
            // Entries are on disk, yet no install report may appear before the archive's digest is
            // checked.
            for (const Event& e : events) EXPECT_NE(e.state, Updater::Decompress);
        }
        // Lets the held ranges go so the run can finish.
        server.clearFaults();
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard<std::mutex> g(m);
            return !events.empty() && events.back().code != Updater::Progress;
        }));
        std::vector<Event> seen;
        {
            std::lock_guard<std::mutex> g(m);
            seen = events;
        }
        EXPECT_EQ(seen.back().state, Updater::Finish);
        // Once installing shows, it counts every byte written, the early ones included.
        std::vector<double> written;
        bool downloadAfter = false;
        for (const Event& e : seen) {
            if (e.state == Updater::Decompress) {
                // 600000 bytes of files plus the version file, e.g. "3.3.0" gives 600005.
                EXPECT_EQ(e.a, 12 * 50000.0 + std::strlen(c.version));  // and the version file
                written.push_back(e.b);
            }
            // Any download report after the first install report would set this.
            downloadAfter = downloadAfter || (e.state == Updater::Download && !written.empty());
        }
        EXPECT_FALSE(downloadAfter);
        ASSERT_FALSE(written.empty());
        EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
        EXPECT_EQ(written.back(), 12 * 50000.0 + std::strlen(c.version));
        // Only the written-twice case logs starting over.
        EXPECT_EQ(env.readFile("Veltrano.log").find("extraction starts over") != std::string::npos,
                  c.writtenTwice);
        for (const auto& [name, bytes] : files) EXPECT_EQ(env.readFile("game/" + name), bytes) << name;
        updaters.clear();
    }
}

TEST_F(UpdaterRun, TheManifestTravelsWhileStaleGamesAreEndedAndIsReadAfterwards) {
    makeGameFolder();
    pack("1.0.7");
    writeConfig();
    std::mutex m;
    std::condition_variable cv;
    bool paused = false, released = false;
    // Holds the starting thread until release() and records that it got there.
    Updater::setStarterPauseForTesting([&] {
        std::unique_lock<std::mutex> lock(m);
        paused = true;
        cv.wait(lock, [&] { return released; });
    });
    // Removes the hook at scope exit, even when an ASSERT leaves early.
    struct Unhook {
        ~Unhook() { Updater::setStarterPauseForTesting(nullptr); }
    } unhook;
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    };
    std::vector<Event> events;
    Updater* updater = fresh();
    updater->setCallback([&](Updater::UpdaterState st, Updater::UpdaterCode code, double a, double b) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back({st, code, a, b, false});
    });
    updater->start();
    // The answer arrived while the starting thread is held, and waits.
    const bool answered = pumpUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        // Paused, one manifest request made and no request alive: the answer is in and waiting.
        return paused && server.requestCount("/version.json") == 1 && HTTPRequest::liveCount() == 0;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(events.empty());
    }
    // The waiting answer has not been handled yet.
    EXPECT_EQ(env.readFile("Veltrano.log").find("Updater::downloadVerFile"), std::string::npos);
    release();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !events.empty() && events.back().code != Updater::Progress;
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(events.back().state, Updater::Finish);
    }
    EXPECT_EQ(server.requestCount("/version.json"), 1);
    const std::string log = env.readFile("Veltrano.log");
    // Stale game processes are ended before the manifest is handled.
    EXPECT_LT(log.find("killGameProcess"), log.find("Updater::downloadVerFile"));
    EXPECT_EQ(env.readFile("game/version"), "1.0.7");
    updaters.clear();
}

TEST_F(UpdaterRun, WhileAnotherRunHoldsTheGameFolderNothingOfItIsTouched) {
    makeGameFolder();
    pack("1.0.7");
    writeConfig();
    // The other run is between the two renames of its exchange.
    ASSERT_TRUE(env.writeFile("game.veltrano-old/version", "1.0.7"));
    ASSERT_TRUE(env.writeFile("game.veltrano-old/data/readme.txt", "hello"));
    ASSERT_TRUE(env.writeFile("game.veltrano-staging/data/half.bin", "being written"));
    const auto oldTree = treeSnapshot(env.path("game.veltrano-old"));
    const auto stagedTree = treeSnapshot(env.path("game.veltrano-staging"));
    auto untouched = [&] {
        return !env.exists("game") && treeSnapshot(env.path("game.veltrano-old")) == oldTree &&
               treeSnapshot(env.path("game.veltrano-staging")) == stagedTree;
    };
    // This lock, held on the game's lock path, makes the Updater wait.
    InstallLock other;
    std::string why;
    ASSERT_EQ(other.tryAcquire(installPaths(env.path("game/")).lock, &why), InstallLock::Held) << why;

    std::atomic<int> outcomes{0};
    Updater* waiting = fresh();
    waiting->setCallback([&](Updater::UpdaterState, Updater::UpdaterCode code, double, double) {
        if (code != Updater::Progress) ++outcomes;
    });
    waiting->start();
    ASSERT_TRUE(pumpUntil([&] {
        return env.readFile("Veltrano.log").find("another update of this game is running") !=
               std::string::npos;
    }));
    EXPECT_TRUE(untouched());
    // Going away ends the wait; a test that hangs here has found the fault.
    updaters.clear();
    // Destroying the waiting run reports no outcome and changes nothing on disk.
    EXPECT_EQ(outcomes.load(), 0);
    EXPECT_TRUE(untouched());

    // Once free, the next run repairs first and then reads the version it repaired: the game is current.
    other.release();
    std::vector<Event> events = run(fresh());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().state, Updater::Finish);
    EXPECT_EQ(events.back().code, Updater::Ok);
    EXPECT_EQ(server.requestCount("/game-1.0.7.zip"), 0);
    // The repair moved the old folder back as the game; at 1.0.7 it is current, so the archive is
    // never asked for.
    EXPECT_TRUE(treeSnapshot(env.path("game")) == oldTree);
    EXPECT_FALSE(env.exists("game.veltrano-staging"));
    EXPECT_FALSE(env.exists("game.veltrano-old"));
    updaters.clear();
}

TEST_F(UpdaterRun, ManifestHandlingEndsTheRunOnce) {
    writeConfig();
    Updater* updater = fresh();
    std::vector<Event> events;
    updater->setCallback([&](Updater::UpdaterState s, Updater::UpdaterCode c, double a, double b) {
        // No run loop here; handleManifest is called directly on this thread.
        events.push_back({s, c, a, b, true});
    });
    updater->handleManifest(R"({"version":"2.0","games":{}})");
    // The second call must not report again.
    updater->handleManifest(R"({"version":"2.0","games":{}})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, Updater::CheckVersion);
    EXPECT_EQ(events[0].code, Updater::VerFileFailed);
    EXPECT_NE(env.readFile("Veltrano.log").find("m_svrVer:2.0 m_curVer:1.0.0"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::test

namespace veltrano::test {
namespace {

TEST_F(UpdaterRun, APermanentAnswerMovesToTheFallbackAfterOneRequestPerRange) {
    makeGameFolder();
    pack("2.0.0", {"--download-thread", "4"});
    // Every status starts with no game, no download folder, no requests and only its own fault.
    ASSERT_TRUE(writeWww("primary/unused", ""));
    for (int status : {403, 404, 410}) {
        SCOPED_TRACE(status);
        // Also destroys the previous status's run.
        updaters.clear();  // an earlier run holds the game folder's lock until it goes
        std::filesystem::remove_all(env.path("game"));
        std::filesystem::remove_all(downloadDir());
        ASSERT_TRUE(server.clearRequests());
        ASSERT_TRUE(server.clearFaults());
        ASSERT_TRUE(
            server.addFault(R"({"path":"/primary/game-2.0.0.zip","status":)" + std::to_string(status) + "}"));
        // Points the archive at the primary path, answered with the status, and the fall back at
        // the root.
        writeConfig("", "", server.url("/primary/"), server.url("/"));
        const Updater::Snapshot end = runToEnd(fresh());
        EXPECT_TRUE(end.outcome.ok()) << end.outcome.describe();
        EXPECT_EQ(env.readFile("game/version"), "2.0.0");
        // One request per range, and the archive's end fetched for the early extraction.
        EXPECT_LE(server.requestCount("/primary/game-2.0.0.zip"), 5);
    }
}

TEST_F(UpdaterRun, AManifestServerThatComesUpLateIsWaitedFor) {
    makeGameFolder();
    pack("2.1.0");
    // A free port with nothing listening yet.
    const std::string late = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    writeConfig(late + "/version.json", late + "/version.json", late + "/", late + "/");
    Updater* updater = fresh();
    updater->start();
    // The first attempt found nobody; the server comes up while the run pauses before the next.
    ASSERT_TRUE(pumpUntil([&] { return logCount("version manifest attempt 1 failed") == 1; }));
    DevServer lateServer;
    const std::string port = late.substr(late.rfind(':') + 1);
    ASSERT_TRUE(lateServer.start({.root = env.root() + "/www", .extraArgs = {"--port", port}}))
        << lateServer.error();
    ASSERT_TRUE(pumpUntil([&] { return updater->ended(); }));
    const Updater::Snapshot end = updater->snapshot();
    EXPECT_TRUE(end.outcome.ok()) << end.outcome.describe();
    EXPECT_EQ(env.readFile("game/version"), "2.1.0");
}

TEST_F(UpdaterRun, AManifestServerThatStaysDownEndsTheRunAfterFiveAttempts) {
    const std::string down = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
    writeConfig(down + "/version.json", down + "/version.json");
    const Updater::Snapshot end = runToEnd(fresh());
    EXPECT_EQ(Updater::codeFor(end.outcome), Updater::VerFileFailed);
    EXPECT_EQ(end.outcome.reason, Reason::Transport);
    // Five logged failures, then the outcome is VerFileFailed for a transport reason.
    EXPECT_EQ(logCount("downloadVerFile errcode"), 5u);
}

// Only a window that shows the full bar asks for the pause before the finish; it holds no thread.
TEST_F(UpdaterRun, TheFinishWaitsOnlyWhenAskedAndHoldsNoThreadThen) {
    writeConfig();
    ASSERT_TRUE(env.writeFile("game/version", "1.0.7"));
    for (double pause : {0.0, 0.5}) {
        SCOPED_TRACE(pause);
        updaters.clear();
        // Emptied so logCount sees only this pass.
        ASSERT_TRUE(env.writeFile("Veltrano.log", ""));
        Updater* updater = fresh();
        std::atomic<bool> finished{false};
        updater->setCallback([&](Updater::UpdaterState s, Updater::UpdaterCode, double, double) {
            if (s == Updater::Finish) finished = true;
        });
        updater->setFinishPause(pause);
        updater->handleManifest(R"({"version":"1.0.7"})");
        // Asked to wait, it is back at once and leaves the pause to the ticks that follow.
        EXPECT_EQ(finished.load(), pause == 0);
        EXPECT_EQ(logCount("the finish waits"), pause == 0 ? 0u : 1u);
        EXPECT_TRUE(pumpUntil([&] { return finished.load(); }));
    }
}

TEST_F(UpdaterRun, ALineThatDropsEvery256KiBStillDeliversTheArchive) {
    const std::string blob = packBigGame("2.2.0", "10", 24u << 20);
    writeConfig();
    // The connection drops after every 262144 bytes.
    ASSERT_TRUE(server.addFault(R"({"path":"/game-2.2.0.zip","reset_after":262144})"));
    const Updater::Snapshot end = runToEnd(fresh());
    EXPECT_TRUE(end.outcome.ok()) << end.outcome.describe();
    EXPECT_EQ(env.readFile("game/blob.bin"), blob);
    // Every attempt resumed where the last one stopped: little more than the archive was sent.
    EXPECT_LT(server.bytesSent("/game-2.2.0.zip"), static_cast<uint64_t>(packedSize()) + (2u << 20));
}

TEST_F(UpdaterRun, AnArchiveKeptOnDiskIsCheckedInsteadOfDownloadedAgain) {
    makeGameFolder();
    pack("2.3.0");
    writeConfig();
    // The first run leaves the archive in the writable folder.
    ASSERT_TRUE(runToEnd(fresh()).outcome.ok());
    const std::string kept = FileUtils::instance()->writableDirectory() + "game-2.3.0.zip";
    ASSERT_TRUE(std::filesystem::exists(kept));
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        updaters.clear();  // an earlier run holds the game folder's lock until it goes
        std::filesystem::remove_all(env.path("game"));
        if (damaged) {
            // Overwrites the byte at offset 40, so the kept archive no longer matches its digest.
            std::fstream f(kept, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(40);
            f.put('\x7f');
        }
        ASSERT_TRUE(server.clearRequests());
        const Updater::Snapshot end = runToEnd(fresh());
        EXPECT_TRUE(end.outcome.ok()) << end.outcome.describe();
        EXPECT_EQ(env.readFile("game/version"), "2.3.0");
        // The archive is downloaded only when the kept copy is damaged.
        EXPECT_EQ(server.requestCount("/game-2.3.0.zip") > 0, damaged);
    }
}

}  // namespace
}  // namespace veltrano::test
