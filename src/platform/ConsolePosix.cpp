/*
 * Implements the console helpers for POSIX. They write to standard output without waiting, keep a
 * closed output from raising a signal, and juggle descriptors so that 0 to 2 stay occupied or
 * standard output can be moved aside. writeConsoleNoWait blocks SIGPIPE only for the calling
 * thread and restores that thread's earlier mask before it returns.
 */
#include "platform/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

namespace veltrano {

// Never waits: a reader that does not keep up loses lines, a closed output costs no signal.
bool writeConsoleNoWait(const std::string& bytes) {
    bool consoleClosed = false;
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Blocking the signal instead of ignoring it leaves the process-wide disposition alone. A
    // SIGPIPE raised by the write below stays pending until it is drained.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        // A zero timeout only checks the state. If the output is not writable, the rest of the
        // bytes is dropped.
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) consoleClosed = true;
        if (ready <= 0 || (p.revents & POLLOUT) == 0) break;
        // At most one pipe buffer, which a writable pipe takes without blocking.
        const ssize_t n =
            ::write(STDOUT_FILENO, bytes.data() + done, std::min<size_t>(bytes.size() - done, PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == EBADF)) consoleClosed = true;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Drains only when SIGPIPE was not already blocked before this call. A signal pending from
    // before then belongs to the caller, and the one raised here would otherwise arrive once the
    // mask is restored.
    if (consoleClosed && !sigismember(&previous, SIGPIPE)) {
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !consoleClosed;
}

void ignoreClosedOutputSignal() {
    std::signal(SIGPIPE, SIG_IGN);
}

void reserveStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Skips a descriptor that is open, and also one whose check failed for a reason other than
        // EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: the one just found closed.
        const int null = ::open("/dev/null", O_RDWR);
        // When open already returned fd itself, the null device simply stays there as that
        // standard stream.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

FILE* detachStandardOutput(bool toStandardError) {
    const int outFd = ::dup(STDOUT_FILENO);
    FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
    if (out == nullptr) {
        if (outFd >= 0) ::close(outFd);
        return nullptr;
    }
    const int sink = toStandardError ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
        // Flushes before the switch so that buffered output still reaches the original standard
        // output.
        std::fflush(stdout);
        ::dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
    return out;
}

bool isTerminal(FILE* stream) {
    return stream && ::isatty(fileno(stream));
}

}  // namespace veltrano
