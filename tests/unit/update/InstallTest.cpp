/*
 * Tests the folder exchange that installs an update. A staging folder, an old folder and a lock
 * file sit beside the game folder, and a recovery runs at start. prepareStaging empties staging.
 * putStagingInPlace moves the game to old and staging to the game's name, then removes old.
 * recoverInterruptedInstall finishes or undoes whatever an interrupted exchange left. The tests
 * also check that leftovers and links at those names are removed without being followed, that a
 * run waits for a lock held elsewhere, and that ending the process waits for an exchange already
 * under way.
 */
#include "update/Install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

#include "support/TestEnv.h"
#include "support/TestUtil.h"

using namespace veltrano;
using veltrano::test::treeSnapshot;
using veltrano::test::VeltranoTest;

namespace {

namespace fs = std::filesystem;

class InstallTest : public VeltranoTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.writeConfig(R"({"game_dir":"game"})"));
        ASSERT_TRUE(env.loadConfig());
        // The root path with a trailing slash tests that installPaths normalizes what it is given.
        paths = installPaths(env.path("") + "/game/");
        // Beside the game folder, never the launcher's to touch.
        ASSERT_TRUE(env.writeFile("game.bak/keep", "mine"));
        ASSERT_TRUE(env.writeFile("game-staging/keep", "mine"));
    }
    // Log text is how these tests see which branch recovery and locking took.
    std::string log() const { return env.readFile("Veltrano.log"); }

    InstallPaths paths;
};

TEST_F(InstallTest, FoldersLieBesideTheGameFolder) {
    EXPECT_EQ(paths.game, env.path("game"));
    EXPECT_EQ(paths.staging, env.path("game.veltrano-staging"));
    EXPECT_EQ(paths.old, env.path("game.veltrano-old"));
    EXPECT_EQ(paths.lock, env.path("game.veltrano-lock"));
    // Double slashes, a "." segment and the trailing slash are all dropped.
    EXPECT_EQ(installPaths("/l//a/./game/").game, "/l/a/game");
}

TEST_F(InstallTest, StartRepairsWhatAnInterruptedUpdateLeft) {
    // game, staging and old say which folders exist before recovery. A is the installed version
    // and B the update, so the version afterwards shows whether recovery rolled back or kept the
    // update.
    struct Case {
        const char* what;
        bool game, staging, old;
        const char* expectedVersion;  // of the game folder afterwards, "" for none
        const char* logged;
    };
    const Case cases[] = {
        {"killed while extracting", true, true, false, "A", "removed the unfinished update in"},
        {"killed between the two renames", false, true, true, "A", "put the game from"},
        {"killed while removing the old tree", true, false, true, "B", "removed the replaced game in"},
        {"first install killed while extracting", false, true, false, "", "removed the unfinished update in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* dir : {"game", "game.veltrano-staging", "game.veltrano-old"})
            fs::remove_all(env.path(dir));
        // When old exists the exchange has already moved the game aside, so a present game folder
        // already holds the new B.
        if (c.game) {
            ASSERT_TRUE(env.writeFile("game/version", c.old ? "B" : "A"));
        }
        if (c.staging) {
            ASSERT_TRUE(env.writeFile("game.veltrano-staging/version", "B"));
        }
        if (c.old) {
            ASSERT_TRUE(env.writeFile("game.veltrano-old/version", "A"));
            ASSERT_TRUE(env.writeFile("game.veltrano-old/bin/run.sh", "#!/bin/sh\n"));
        }

        recoverInterruptedInstall(paths);
        EXPECT_EQ(env.readFile("game/version"), c.expectedVersion);
        // Between the renames only old holds the game. bin/run.sh shows the whole tree came back,
        // not just the version file.
        if (!c.game && c.old) {
            EXPECT_EQ(env.readFile("game/bin/run.sh"), "#!/bin/sh\n");
        }
        // In every case recovery leaves neither staging nor old behind.
        EXPECT_FALSE(env.exists("game.veltrano-staging"));
        EXPECT_FALSE(env.exists("game.veltrano-old"));
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        EXPECT_EQ(env.readFile("game.bak/keep"), "mine");
        EXPECT_EQ(env.readFile("game-staging/keep"), "mine");
    }
}

TEST_F(InstallTest, StagingIsFreshAndALinkLeftInItIsNotFollowed) {
    VELTRANO_LINUX_ONLY("Windows makes links only with a privilege the tests do not have");
    ASSERT_TRUE(env.writeFile("outside/precious", "keep"));
    ASSERT_TRUE(env.writeFile("game.veltrano-staging/stale", "x"));
    // The link inside staging points to outside; emptying staging must remove the link, not the
    // files it leads to.
    fs::create_directory_symlink(env.path("outside"), env.path("game.veltrano-staging/data"));
    ASSERT_TRUE(prepareStaging(paths));
    EXPECT_TRUE(treeSnapshot(paths.staging).empty());
    EXPECT_EQ(env.readFile("outside/precious"), "keep");
}

TEST_F(InstallTest, AnythingAtTheUpdatesOwnNamesIsRemovedNeverFollowed) {
    ASSERT_TRUE(env.writeFile("outside/version", "X"));
    struct Row {
        const char* what;
        const char* name;
        const char* kind;  // "file", "link" to outside/, "dangling" link
    };
    std::vector<Row> rows{{"file at staging", "game.veltrano-staging", "file"},
                          {"file at old", "game.veltrano-old", "file"}};
#ifndef _WIN32
    // Links are made only off Windows, where creating them needs a privilege the tests lack.
    for (const char* name : {"game.veltrano-staging", "game.veltrano-old"}) {
        rows.push_back({"link", name, "link"});
        rows.push_back({"dangling link", name, "dangling"});
    }
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " " + row.name);
        const std::string at = env.path(row.name);
        // Puts a file, a link to outside, or a link to the missing absent folder at one of the
        // update's own names.
        if (std::string(row.kind) == "file")
            ASSERT_TRUE(env.writeFile(row.name, "x"));
        else
            fs::create_directory_symlink(env.path(std::string(row.kind) == "link" ? "outside" : "absent"),
                                         at);
        ASSERT_TRUE(env.writeFile("game/version", "A"));
        ASSERT_TRUE(prepareStaging(paths));
        // symlink_status looks at the name itself, so a link to a directory cannot pass as the
        // fresh staging folder.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(paths.staging)));
        EXPECT_TRUE(treeSnapshot(paths.staging).empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(paths.old)));
        EXPECT_NE(log().find("removed the leftover"), std::string::npos) << log();
        EXPECT_EQ(env.readFile("outside/version"), "X");
        // Removing the dangling link must not create its target.
        EXPECT_FALSE(env.exists("absent"));
        // Cleared so the next row starts with no staging folder.
        fs::remove_all(paths.staging);

        // A start with no game folder puts back only a real old tree.
        if (std::string(row.name) == "game.veltrano-old" && std::string(row.kind) == "link") {
            // With no game folder, recovery looks for an old tree to put back. A link at old must
            // be removed, never renamed into place.
            fs::remove_all(paths.game);
            fs::create_directory_symlink(env.path("outside"), at);
            recoverInterruptedInstall(paths);
            EXPECT_FALSE(fs::exists(fs::symlink_status(paths.game)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
            EXPECT_EQ(env.readFile("outside/version"), "X");
        }
    }
}

#ifdef __linux__
TEST_F(InstallTest, ALeftoverThatCannotBeRemovedIsNamedWithTheReason) {
    // chattr +i makes the leftover immutable so removing it fails with EPERM; the test is skipped
    // where the flag cannot be set.
    ASSERT_TRUE(env.writeFile("game.veltrano-old", "x"));
    const std::string old = env.path("game.veltrano-old");
    if (std::system(("chattr +i '" + old + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot make a file immutable here (needs root and a file system that has the flag)";
    const bool prepared = prepareStaging(paths);
    // Cleared right after the call, so the test folder can be removed whatever the expectations
    // find.
    static_cast<void>(std::system(("chattr -i '" + old + "'").c_str()));
    EXPECT_FALSE(prepared);
    // The log names the leftover, what kind of entry it is, and the system's error text.
    EXPECT_NE(log().find("can not remove the leftover old game folder " + old +
                         " (a file): Operation not permitted"),
              std::string::npos)
        << log();
}
#endif

TEST_F(InstallTest, ExchangeReplacesTheWholeTree) {
    ASSERT_TRUE(env.writeFile("game/version", "A"));
    // A hand-placed file in the old game must not survive; the exchange replaces the tree and
    // never merges it.
    ASSERT_TRUE(env.writeFile("game/mods/hand-placed.txt", "mine"));
    ASSERT_TRUE(prepareStaging(paths));
    ASSERT_TRUE(env.writeFile("game.veltrano-staging/version", "B"));
    ASSERT_TRUE(env.writeFile("game.veltrano-staging/data/x", "new"));
    const auto staged = treeSnapshot(paths.staging);

    ASSERT_TRUE(putStagingInPlace(paths));
    EXPECT_EQ(treeSnapshot(paths.game), staged);
    EXPECT_FALSE(env.exists("game.veltrano-staging"));
    EXPECT_FALSE(env.exists("game.veltrano-old"));
    EXPECT_EQ(env.readFile("game.bak/keep"), "mine");

    // First install: nothing to move aside.
    fs::remove_all(paths.game);
    ASSERT_TRUE(prepareStaging(paths));
    ASSERT_TRUE(env.writeFile("game.veltrano-staging/version", "C"));
    ASSERT_TRUE(putStagingInPlace(paths));
    EXPECT_EQ(env.readFile("game/version"), "C");
}

// other holds the lock as another process would, so InstallTurn::wait has to keep waiting and
// logging until the lock is released.
TEST_F(InstallTest, ARunWaitsForTheInstallLockUntilItIsFreeOrItIsStopped) {
    InstallLock other;
    std::string why;
    ASSERT_EQ(other.tryAcquire(paths.lock, &why), InstallLock::Held) << why;
    const std::string waiting = "another update of this game is running";
    // Counts the waiting message in the log to know a waiter has reached its wait, which has to
    // happen before the lock is freed or stopped.
    auto waits = [&](size_t times) {
        return veltrano::test::waitUntil([&] {
            const std::string text = log();
            size_t n = 0;
            for (size_t at = 0; (at = text.find(waiting, at)) != std::string::npos; at += waiting.size()) ++n;
            return n >= times;
        });
    };

    InstallTurn first;
    std::atomic<int> firstGot{-1};
    // -1 means wait has not returned yet; its bool result stores 1 or 0.
    std::thread a([&] { firstGot = first.wait(paths); });
    ASSERT_TRUE(waits(1));
    EXPECT_EQ(firstGot.load(), -1);
    other.release();
    a.join();
    EXPECT_EQ(firstGot.load(), 1);
    EXPECT_NE(log().find("this one goes on"), std::string::npos);

    // Now the first holds it; a stopped wait ends without it, and so does any later one.
    InstallTurn second;
    std::atomic<int> secondGot{-1};
    std::thread b([&] { secondGot = second.wait(paths); });
    ASSERT_TRUE(waits(2));
    // stop, called from another thread, ends the wait that is blocked there.
    second.stop();
    b.join();
    EXPECT_EQ(secondGot.load(), 0);
    EXPECT_FALSE(second.wait(paths));
}

#ifdef __linux__
// Reads the thread's state from /proc. The letter after the last ") " is the state, S meaning
// asleep. The last ") " is used because the command name in parentheses may itself hold one.
bool threadSleeps(pid_t tid) {
    const std::string stat = veltrano::test::readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// A closing launcher may end during an update, but never between the two renames of an exchange.
TEST_F(InstallTest, EndingTheProcessWaitsForAnExchangeThatHasBegun) {
    ASSERT_TRUE(env.writeFile("game/version", "A"));
    ASSERT_TRUE(prepareStaging(paths));
    ASSERT_TRUE(env.writeFile("game.veltrano-staging/version", "B"));
    // The threadsafe style starts the test binary afresh in the child, so setup runs there again
    // instead of a process with threads being forked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child, the hook holds the exchange at its midpoint while a second thread calls
    // holdInstallExchanges. The main thread waits until that call returns or its thread sleeps,
    // then lets the exchange go on. Exit code 1 means the hold came back mid-exchange, 2 that the
    // game folder did not end up as B, and 0 that both went right.
    EXPECT_EXIT(
        {
            std::atomic<int> phase{0};  // 1: the exchange is half done; 2: it may go on
            setExchangeMidpointForTesting([&] {
                // Tells the main thread the exchange is half done, then spins until released.
                phase = 1;
                while (phase.load() != 2) std::this_thread::yield();
            });
            std::thread exchange([&] { putStagingInPlace(paths); });
            while (phase.load() != 1) std::this_thread::yield();
            std::atomic<pid_t> tid{0};
            std::atomic<bool> held{false};
            std::thread closing([&] {
                // gettid gives the kernel thread id that /proc/self/task is keyed by.
                tid = gettid();
                // Must block while the exchange is between its renames.
                holdInstallExchanges();
                held = true;
            });
            // Either the hold came back at once (wrong) or it sleeps until the exchange is done.
            while (!held && !(tid != 0 && threadSleeps(tid))) std::this_thread::yield();
            const bool cameBackEarly = held;
            phase = 2;
            closing.join();
            exchange.join();
            const int code = cameBackEarly ? 1 : env.readFile("game/version") == "B" ? 0 : 2;
            // This child runs the test afresh with a folder of its own, which _Exit would leave behind.
            veltrano::test::removeTree(env.root());
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
