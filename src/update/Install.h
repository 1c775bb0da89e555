#pragma once
// Puts a new game tree in place of the installed one so that the game folder always holds one
// complete tree: the archive is extracted into a staging folder beside the game folder, and the
// two trees are exchanged by renames on the same file system.
//
// On disk, for a game folder G:
//   G.veltrano-staging  the tree being extracted; never complete as far as a start knows
//   G.veltrano-old      the previous tree while the exchange runs, removed right after it
//   G.veltrano-lock     locked by the run that may touch the three above (it stays, empty)
// A start removes leftovers of both trees, and puts G.veltrano-old back when G itself is missing, once
// it holds the lock: another run's staging folder is no leftover.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/InstallLock.h"

namespace veltrano {

struct InstallPaths {
    std::string game;     // the game folder, no trailing "/"
    std::string staging;  // beside it, same parent
    std::string old;
    std::string lock;
};

// The folders for a game directory as the Updater names it (ending in "/").
InstallPaths installPaths(const std::string& gameDirectory);

// Removes a leftover staging folder and creates it fresh. False (logged) when that fails.
bool prepareStaging(const InstallPaths& paths);

// Removes the staging folder (after a failed or refused extraction).
void discardStaging(const InstallPaths& paths);

// Flushes the staged files to disk, exchanges the staged tree with the installed one and then
// removes the old tree. False (logged) when the staged tree could not be put in place; the
// installed game is then as it was.
bool putStagingInPlace(const InstallPaths& paths);

// Repairs what an interrupted update left behind; logs what it found and did. Removing leftover
// trees may take long: not for the UI thread.
void recoverInterruptedInstall(const InstallPaths& paths);

// Only the quick part of that: puts the previous game back when an exchange was cut off between
// its two renames, so that the installed version can be read.
void restoreInterruptedGame(const InstallPaths& paths);

// The install lock of one game folder, waited for as long as another run holds it: for a thread that may
// block, never the UI thread. Held from a successful wait until the object goes.
class InstallTurn {
public:
    // True once this process holds the lock, or when no lock can be had at that path at all (logged;
    // the run goes on without it, as it did before there was one). False when stop() was called.
    // Logs once that it waits.
    bool wait(const InstallPaths& paths);
    // Ends a wait in progress, and every later one, at once; from any thread.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    InstallLock lock_;
};

// Waits for an exchange in progress to finish and keeps later ones from starting: called when
// the process is about to end while an update may be running.
void holdInstallExchanges();

// Called inside every exchange, between moving the old tree aside and moving the new one in: lets a
// test hold an exchange half done. Empty by default.
void setExchangeMidpointForTesting(std::function<void()> midpoint);

}  // namespace veltrano
