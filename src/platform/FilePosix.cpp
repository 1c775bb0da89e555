/*
 * Implements the file helpers for POSIX with open, stat, unlink and their relatives, plus
 * std::filesystem for absolute paths. Each descriptor opened here is close-on-exec, so a started
 * game inherits none. A failing call leaves errno from the system call that failed. The exception
 * is removePath, which sets errno itself from the first error of its recursive walk.
 */
#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace veltrano {

namespace {

void describe(const struct stat& st, PathInfo* info) {
    *info = PathInfo{};
    info->regular = S_ISREG(st.st_mode);
    info->directory = S_ISDIR(st.st_mode);
    info->link = S_ISLNK(st.st_mode);
    // A negative st_size, which a regular file never has, is reported as 0.
    info->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    info->modified = static_cast<int64_t>(st.st_mtime);
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type
    // bits.
    info->permissions = static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace

FILE* openFile(const std::string& path, const char* mode) {
    if (path.empty() || !mode) return nullptr;
    // "e": close-on-exec, so a started game never holds the launcher's files open.
    std::string m = mode;
    m += 'e';
    return std::fopen(path.c_str(), m.c_str());
}

bool pathInfo(const std::string& path, PathInfo* info, bool followLinks) {
    struct stat st {};
    // With lstat, a symbolic link is described itself rather than its target.
    if (path.empty() || (followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
    if (info) describe(st, info);
    return true;
}

bool openFileInfo(FILE* file, PathInfo* info) {
    struct stat st {};
    if (!file || fstat(fileno(file), &st) != 0) return false;
    if (info) describe(st, info);
    return true;
}

bool setPermissions(const std::string& path, unsigned permissions) {
    return chmod(path.c_str(), static_cast<mode_t>(permissions & 07777)) == 0;
}

FILE* openNewFile(const std::string& path) {
    // With O_CREAT, O_EXCL fails with EEXIST when anything is at the path, a dangling link
    // included. The 0644 mode is further reduced by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "wb");
    // If fdopen fails, the empty file just created is removed, and errno is restored so the caller
    // sees fdopen's reason, not that of close or unlink.
    if (!file) {
        const int error = errno;
        ::close(fd);
        unlink(path.c_str());
        errno = error;
    }
    return file;
}

bool setOpenFilePermissions(FILE* file, unsigned permissions) {
    return file && fchmod(fileno(file), static_cast<mode_t>(permissions & 07777)) == 0;
}

bool closeWrittenFile(FILE* file) {
    if (!file) return false;
    // Flushes first so that a write error still buffered in the stream counts. fclose must succeed
    // as well.
    bool ok = std::fflush(file) == 0;
#ifdef __linux__
    // Starts the writing without waiting for it, so that the flush before the files are used finds
    // little left to do.
    if (ok) sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return std::fclose(file) == 0 && ok;
}

bool createDirectoryNoFollow(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    struct stat st {};
    // EEXIST alone is not enough: lstat must confirm a real folder, so a link to a folder gives
    // false.
    return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createSymbolicLink(const std::string& target, const std::string& path) {
    return symlink(target.c_str(), path.c_str()) == 0;
}

bool createHardLink(const std::string& from, const std::string& to) {
    // With flags 0, linkat does not follow a symbolic link at from but links the link itself.
    return linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    // Within one file system, rename replaces an existing target in a single step.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool deleteFile(const std::string& path) {
    return !path.empty() && unlink(path.c_str()) == 0;
}

namespace {

// 0, or the errno of the first failure below path.
int removeBelow(const std::string& path) {
    struct stat st {};
    // A path that is already gone counts as removed.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    // A folder without write permission would keep its entries.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    // Opened without following, so that a link swapped in meanwhile is not entered.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // The walk goes on after a failure so that as much as possible is removed, and reports only
    // the first error.
    int first = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int error = removeBelow(path + "/" + name);
        if (first == 0) first = error;
    }
    closedir(dir);
    // A folder whose entries could not all be removed is left in place.
    if (first != 0) return first;
    return rmdir(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool removePath(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    const int error = removeBelow(path);
    // On success errno becomes 0.
    errno = error;
    return error == 0;
}

bool appendToFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops over partial writes. With O_APPEND, each write lands at the current end of the
        // file.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A short write, or a failing close, gives false.
    return ::close(fd) == 0 && done == bytes.size();
}

bool isSystemAbsolutePath(const std::string& path) {
    // Only a leading "/" counts; an empty path is relative.
    return !path.empty() && path[0] == '/';
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // For example, "/a/b/../c" becomes "/a/c". If absolute fails, the input is returned unchanged.
    return ec ? path : absolute.lexically_normal().string();
}

bool localTime(std::time_t t, std::tm* out) {
    // localtime_r fills the caller's struct rather than a shared static one.
    return out && localtime_r(&t, out) != nullptr;
}

}  // namespace veltrano
