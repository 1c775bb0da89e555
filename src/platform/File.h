#pragma once
// Files by UTF-8 path on either system: C runtime streams opened through the system's own path form
// (wide names on Windows), the facts of a path, and local time. The core opens no file any other way.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace veltrano {

struct PathInfo {
    bool regular = false;
    bool directory = false;
    bool link = false;  // the path names a symbolic link (seen only when links are not followed)
    uint64_t size = 0;
    int64_t modified = 0;      // seconds since 1970-01-01 UTC
    unsigned permissions = 0;  // POSIX permission bits; on Windows 0444 or 0644 (plus 0111 for folders)
};

// Opens with a C runtime mode ("rb", "wb", "ab", "r+b"); the stream is not inherited by programs the
// launcher starts. Null on failure (errno tells why).
FILE* openFile(const std::string& path, const char* mode);

// False when nothing is at the path. With followLinks false a symbolic link is described itself.
bool pathInfo(const std::string& path, PathInfo* info, bool followLinks = true);
// The facts of an open stream.
bool openFileInfo(FILE* file, PathInfo* info);

// Sets the POSIX permission bits; Windows keeps only whether the owner may write (read-only).
bool setPermissions(const std::string& path, unsigned permissions);

// Creates a new file for writing ("wb") only when nothing is at the path, never through a link.
// Null on failure (errno tells why: EEXIST when something is there).
FILE* openNewFile(const std::string& path);
// Sets the POSIX permission bits of an open stream; Windows keeps only whether the owner may write.
bool setOpenFilePermissions(FILE* file, unsigned permissions);
// Closes a stream that was written; false when its data could not be written out. On Windows the
// data is also flushed to the disk here, since Windows lets no user flush a whole file system.
bool closeWrittenFile(FILE* file);

// Makes one folder; true also when a real folder (not a link to one) is already there.
bool createDirectoryNoFollow(const std::string& path);

// Makes a symbolic link at path holding target as it is. False with errno telling why (EPERM
// where links need a privilege a player does not have: Windows).
bool createSymbolicLink(const std::string& target, const std::string& path);

// Gives the file at from a second name, to (nothing may be there), without copying; a link at from
// is linked itself, never followed. False with errno telling why (EXDEV across file systems, EPERM
// where the file system has no such names).
bool createHardLink(const std::string& from, const std::string& to);

// Moves a file over another in one step (the target is replaced when it exists).
bool replaceFile(const std::string& from, const std::string& to);

// Removes one file (not a folder). False when it could not be removed.
bool deleteFile(const std::string& path);

// Removes whatever is at the path without ever following a link: a file, a link itself (not what it
// points to), or a folder with everything in it. True when nothing is there afterwards; false with
// errno telling why.
bool removePath(const std::string& path);

// Appends the bytes at the end of the file in one write, creating the file when missing.
bool appendToFile(const std::string& path, const std::string& bytes);

// True when the path does not depend on the working directory: "/x" here, "C:x", "\\x" or "//x" on Windows.
bool isSystemAbsolutePath(const std::string& path);

// The path made absolute against the working directory, "." and ".." steps resolved without looking
// at the disk; "/" separators. The path itself when that fails.
std::string absolutePath(const std::string& path);

// The broken-down local time of t; false when the system cannot convert it.
bool localTime(std::time_t t, std::tm* out);

}  // namespace veltrano
