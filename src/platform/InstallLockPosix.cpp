#include "platform/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrano {

InstallLock::~InstallLock() {
    release();
}

InstallLock::Result InstallLock::tryAcquire(const std::string& path, std::string* why) {
    if (held_) return Held;
    if (fd_ < 0) {
        // Read-only is enough for flock, and lets a run of another user lock a file it can only read.
        // Close-on-exec: the game must not keep the lock alive; non-blocking: a FIFO there must not
        // stall the open.
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            const int error = errno;
            if (why) *why = error == ELOOP ? "it is a link" : std::strerror(error);
            return Failed;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            if (why) *why = "it is not a regular file";
            return Failed;
        }
        fd_ = fd;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return Held;
    }
    const int error = errno;
    if (error == EWOULDBLOCK || error == EINTR) return Busy;
    if (why) *why = std::strerror(error);
    close(fd_);
    fd_ = -1;
    return Failed;
}

void InstallLock::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    held_ = false;
}

}  // namespace veltrano
