#pragma once
// The archive digest both sides of an update compute: the studio when it packs, the launcher when it
// checks what it holds.

#include <atomic>
#include <string>

namespace veltrano {

// Lowercase hexadecimal MD5 of a file, read in bounded chunks; empty when the file is missing,
// unreadable or empty, or when *stop was set while it read.
std::string fileMd5(const std::string& path, const std::atomic<bool>* stop = nullptr);

// Both digests of a file from one reading, lowercase hexadecimal; both empty when fileMd5's would be
// (or the SHA-256 library failed).
struct FileDigests {
    std::string md5, sha256;
};
FileDigests fileDigests(const std::string& path, const std::atomic<bool>* stop = nullptr);

}  // namespace veltrano
