#include "platform/InstallLock.h"

#include <windows.h>

#include "platform/Wide.h"
#include "platform/Win32Error.h"

namespace veltrano {

InstallLock::~InstallLock() {
    release();
}

InstallLock::Result InstallLock::tryAcquire(const std::string& path, std::string* why) {
    if (held_) return Held;
    if (!handle_) {
        // The reparse point itself is opened, never what it points to, and refused below. Others may
        // open the file to find it locked, but nobody may delete it while it is open: a new file at the
        // name would be a second lock.
        HANDLE h =
            CreateFileW(toWidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (why) *why = systemErrorText(GetLastError());
            return Failed;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
            GetFileType(h) != FILE_TYPE_DISK) {
            CloseHandle(h);
            if (why) *why = "it is a link or not a regular file";
            return Failed;
        }
        handle_ = h;
    }
    OVERLAPPED at{};
    if (LockFileEx(static_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
        held_ = true;
        return Held;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return Busy;
    if (why) *why = systemErrorText(error);
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    return Failed;
}

void InstallLock::release() {
    if (handle_) {
        // Closing the handle drops its locks.
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    held_ = false;
}

}  // namespace veltrano
