#pragma once
// MD5, the digest update manifests name for an archive (not for trust: the signed SHA-256 is that),
// from the system's maintained implementation (libcrypto on Linux, CNG on Windows).

#include <cstddef>
#include <memory>
#include <string>

namespace veltrano {

// Streaming form: init, any number of updates, final. A failure of the system's library makes
// final return false; the object can be initialised again afterwards.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    bool init();
    bool update(const void* data, size_t size);
    // The digest as 32 lowercase hexadecimal characters.
    bool final(std::string* hex);

private:
    bool finalBytes(unsigned char digest[16]);  // the system's part
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
};

// Lowercase hexadecimal MD5 of the bytes; empty when the system's library fails.
std::string md5HexOf(const void* data, size_t size);

}  // namespace veltrano
