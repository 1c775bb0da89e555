/*
 * Reads a secret from the controlling terminal with echo off, and restores the saved terminal
 * settings before returning.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Password.h"

namespace veltrano {

bool readPasswordFromTerminal(const std::string& prompt, std::string* out) {
    // The controlling terminal, not standard input: the secret never comes from a pipe by accident.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return false;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor moves on past the prompt.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH drops any input typed before the prompt.
    if (::write(fd, prompt.data(), prompt.size()) < 0 || tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        ::close(fd);
        return false;
    }
    out->clear();
    bool ok = false;
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        // End of input before a newline leaves the text read so far in *out, but the call returns
        // false.
        if (n <= 0) break;
        if (c == '\n') {
            ok = true;
            break;
        }
        out->push_back(c);
    }
    tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return ok;
}

}  // namespace veltrano
