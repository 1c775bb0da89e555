#include "platform/InstallLock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"

namespace veltrano::test {
namespace {

namespace fs = std::filesystem;

class InstallLockTest : public VeltranoTest {
protected:
    std::string lockPath() const { return env.path("game.veltrano-lock"); }

    static std::string holder() {
#ifdef _WIN32
        return std::string(VELTRANO_TEST_HELPER_DIR) + "/install_lock_holder.exe";
#else
        return std::string(VELTRANO_TEST_HELPER_DIR) + "/install_lock_holder";
#endif
    }

    // The holder's exit status after one try from its own process.
    int tryFromAnotherProcess() {
        std::string error;
        const ChildId child = spawnChild({holder(), lockPath(), "try"}, -1, &error);
        EXPECT_GT(child, 0) << error;
        return child > 0 ? waitChild(child) : -1;
    }
};

TEST_F(InstallLockTest, AnotherProcessCannotTakeItWhileItIsHeld) {
    InstallLock lock;
    std::string why;
    ASSERT_EQ(lock.tryAcquire(lockPath(), &why), InstallLock::Held) << why;
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(tryFromAnotherProcess(), 1);
    lock.release();
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(tryFromAnotherProcess(), 0);
    EXPECT_TRUE(fs::exists(lockPath())) << "the file stays for the next run";
}

TEST_F(InstallLockTest, TheSystemDropsItWhenTheHolderDies) {
    const std::string marker = env.root() + "/held";
    std::string error;
    const ChildId child = spawnChild({holder(), lockPath(), "hold", marker}, -1, &error);
    ASSERT_GT(child, 0) << error;
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker) || childEnded(child, nullptr); }));
    ASSERT_TRUE(fs::exists(marker)) << "the holder did not get the lock";

    InstallLock lock;
    std::string why;
    EXPECT_EQ(lock.tryAcquire(lockPath(), &why), InstallLock::Busy) << why;
    EXPECT_FALSE(lock.held());
    killChild(child);
    // The system may drop it a moment after the process is gone.
    EXPECT_TRUE(waitUntil([&] { return lock.tryAcquire(lockPath(), &why) == InstallLock::Held; })) << why;
}

TEST_F(InstallLockTest, WhatIsNoPlainFileThereIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        bool link;           // a link to target
        const char* target;  // below the temporary folder
        bool targetExists;
    };
    const Case cases[] = {
        {"a folder", false, nullptr, false},
        {"a link to a file", true, "outside/file", true},
        {"a link to nothing", true, "outside/absent", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.link) continue;  // making links needs a privilege the tests do not have
#endif
        fs::remove_all(lockPath());
        const std::string target = c.target ? env.root() + "/" + c.target : std::string();
        if (c.link) {
            fs::create_directories(env.root() + "/outside");
            if (c.targetExists) std::ofstream(target) << "theirs";
            fs::create_symlink(target, lockPath());
        } else {
            fs::create_directories(lockPath());
        }
        InstallLock lock;
        std::string why;
        EXPECT_EQ(lock.tryAcquire(lockPath(), &why), InstallLock::Failed);
        EXPECT_FALSE(why.empty());
        EXPECT_FALSE(lock.held());
        if (c.link) {
            EXPECT_EQ(fs::exists(target), c.targetExists) << "created through the link";
        }
        if (c.targetExists) {
            EXPECT_EQ(readFile(target), "theirs");
        }
    }
}

}  // namespace
}  // namespace veltrano::test
