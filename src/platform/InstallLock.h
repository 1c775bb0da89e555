#pragma once
// An exclusive lock on a file beside the game folder, so that two updates of one launcher folder never
// work at the same time, whichever sessions or users they run in. Taken with the system's file locking
// and held while the object lives; the system drops it when the process ends, however it ends.

#include <string>

namespace veltrano {

class InstallLock {
public:
    enum Result { Held, Busy, Failed };

    InstallLock() = default;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

    // Opens the lock file at path (created when missing; a link there is refused, never followed) and
    // tries to lock it without waiting. Busy while another holder has it, in this process or another;
    // Failed with *why when no lock can be had at that path. Repeated calls keep the file open.
    Result tryAcquire(const std::string& path, std::string* why);
    bool held() const { return held_; }
    // Unlocks and closes; the file stays, so that no two runs race on its creation.
    void release();

private:
    bool held_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace veltrano
