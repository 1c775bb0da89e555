#include "update/Install.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "config/Log.h"
#include "platform/File.h"
#include "platform/FileUtils.h"

namespace veltrano {

namespace {

std::mutex& exchangeMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::function<void()>& exchangeMidpoint() {
    static std::function<void()> midpoint;
    return midpoint;
}

bool exists(FileUtils* fu, const std::string& path) {
    return fu->directoryExists(path) || fu->fileExists(path);
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// A real folder at the path, not a link to one.
bool isTree(const std::string& path) {
    PathInfo info;
    return pathInfo(path, &info, false) && info.directory && !info.link;
}

// Removes whatever sits at one of the update's own names (a folder, a file, a link, which is never
// followed); true when the name is free afterwards.
bool removeLeftover(const std::string& path, const char* what) {
    PathInfo info;
    if (!pathInfo(path, &info, false)) return true;
    const char* kind = info.link ? "link" : info.directory ? "folder" : "file";
    if (removePath(path)) {
        writeLog("install: removed the %s %s (a %s)", what, path.c_str(), kind);
        return true;
    }
    writeLog("install: can not remove the %s %s (a %s): %s", what, path.c_str(), kind, std::strerror(errno));
    return false;
}

}  // namespace

InstallPaths installPaths(const std::string& gameDirectory) {
    std::string game = gameDirectory;
    // "a//b/./game/" and "game" name the same folder; the siblings hang off its last segment.
    std::string clean;
    size_t start = 0;
    while (start < game.size()) {
        size_t end = game.find('/', start);
        if (end == std::string::npos) end = game.size();
        std::string segment = game.substr(start, end - start);
        if (segment != "." && !(segment.empty() && start > 0)) clean += (start == 0 ? "" : "/") + segment;
        start = end + 1;
    }
    InstallPaths p;
    p.game = clean;
    p.staging = clean + ".veltrano-staging";
    p.old = clean + ".veltrano-old";
    p.lock = clean + ".veltrano-lock";
    return p;
}

bool InstallTurn::wait(const InstallPaths& paths) {
    std::unique_lock<std::mutex> guard(mutex_);
    bool told = false;
    for (;;) {
        if (stop_) return false;
        std::string why;
        switch (lock_.tryAcquire(paths.lock, &why)) {
            case InstallLock::Held:
                if (told) writeLog("install: the other update of this game has ended; this one goes on");
                return true;
            case InstallLock::Failed:
                writeLog("install: can not lock %s (%s); updating without the lock", paths.lock.c_str(),
                         why.c_str());
                return true;
            case InstallLock::Busy:
                break;
        }
        if (!told) {
            writeLog("install: another update of this game is running (%s is locked); waiting for it to end",
                     paths.lock.c_str());
            told = true;
        }
        // The system tells no waiter when a lock is dropped, and a blocking lock could not be stopped.
        stopped_.wait_for(guard, std::chrono::milliseconds(200), [this] { return stop_; });
    }
}

void InstallTurn::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
}

bool prepareStaging(const InstallPaths& paths) {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr) return false;
    // The old-tree name must be free before an exchange can use it.
    if (!removeLeftover(paths.staging, "leftover staging folder") ||
        !removeLeftover(paths.old, "leftover old game folder"))
        return false;
    if (!fu->createDirectory(paths.staging)) {
        writeLog("install: can not create %s", paths.staging.c_str());
        return false;
    }
    return true;
}

void discardStaging(const InstallPaths& paths) {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr || !fu->directoryExists(paths.staging)) return;
    if (!fu->removeDirectory(paths.staging))
        writeLog("install: can not remove %s; the next start removes it", paths.staging.c_str());
}

bool putStagingInPlace(const InstallPaths& paths) {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr) return false;
    // A power cut after the exchange must not leave empty files behind a present version file.
    if (!fu->syncFileSystem(paths.staging)) {
        writeLog("install: can not flush %s to disk: %s", paths.staging.c_str(), std::strerror(errno));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(exchangeMutex());
        const bool hadGame = exists(fu, paths.game);
        if (hadGame && !fu->renameFile(paths.game, paths.old)) {
            writeLog("install: can not move %s aside: %s", paths.game.c_str(), std::strerror(errno));
            return false;
        }
        if (exchangeMidpoint()) exchangeMidpoint()();
        if (!fu->renameFile(paths.staging, paths.game)) {
            writeLog("install: can not move %s into place: %s", paths.staging.c_str(), std::strerror(errno));
            if (hadGame && !fu->renameFile(paths.old, paths.game))
                writeLog("install: can not move %s back; the next start does", paths.old.c_str());
            return false;
        }
    }
    // The renames themselves reach the disk; outside the lock, so that a closing launcher does not wait.
    fu->syncFileSystem(parentOf(paths.game));
    if (fu->directoryExists(paths.old) && !fu->removeDirectory(paths.old))
        writeLog("install: can not remove the old game %s; the next start does", paths.old.c_str());
    return true;
}

void restoreInterruptedGame(const InstallPaths& paths) {
    FileUtils* fu = FileUtils::instance();
    // Only a real folder comes back: a link there would make the game folder lead elsewhere.
    if (fu == nullptr || exists(fu, paths.game) || !isTree(paths.old)) return;
    // Cut off between the two renames: the update did not finish, so the old game comes back.
    if (fu->renameFile(paths.old, paths.game))
        writeLog("install: %s was missing; put the game from %s back", paths.game.c_str(), paths.old.c_str());
    else
        writeLog("install: %s is missing and %s can not be put back: %s", paths.game.c_str(),
                 paths.old.c_str(), std::strerror(errno));
}

void recoverInterruptedInstall(const InstallPaths& paths) {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr) return;
    removeLeftover(paths.staging, "unfinished update in");
    // Anything but a real folder at the old-tree name is no game to put back.
    if (!isTree(paths.old) || exists(fu, paths.game)) {
        removeLeftover(paths.old, "replaced game in");
        return;
    }
    restoreInterruptedGame(paths);
}

void holdInstallExchanges() {
    // Never released: the process is ending.
    exchangeMutex().lock();
}

void setExchangeMidpointForTesting(std::function<void()> midpoint) {
    std::lock_guard<std::mutex> lock(exchangeMutex());
    exchangeMidpoint() = std::move(midpoint);
}

}  // namespace veltrano
