// Takes the install lock from another process than the test's.
//   install_lock_holder PATH try          exit status 0 when it got the lock, 1 busy, 2 failed
//   install_lock_holder PATH hold MARKER  takes it, writes MARKER, and keeps it until killed (two
//                                         minutes at most, so that a failed test leaves nothing behind)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/InstallLock.h"

int main(int argc, char** argv) {
    const bool hold = argc == 4 && std::strcmp(argv[2], "hold") == 0;
    if (!hold && !(argc == 3 && std::strcmp(argv[2], "try") == 0)) {
        std::fprintf(stderr, "usage: install_lock_holder PATH try | PATH hold MARKER\n");
        return 64;
    }
    veltrano::InstallLock lock;
    std::string why;
    switch (lock.tryAcquire(argv[1], &why)) {
        case veltrano::InstallLock::Held:
            break;
        case veltrano::InstallLock::Busy:
            return 1;
        case veltrano::InstallLock::Failed:
            std::fprintf(stderr, "install_lock_holder: %s\n", why.c_str());
            return 2;
    }
    if (!hold) return 0;
    std::ofstream(argv[3]) << "held";
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
}
