#pragma once
// SHA-256 from the system's maintained implementation (libcrypto on Linux, CNG on Windows), which
// uses the processor's SHA instructions where it has them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltrano {

using Sha256Digest = std::array<uint8_t, 32>;

// Streaming form: init, any number of updates, final. A failure of the system's library makes
// final return false; the object can be initialised again afterwards.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool init();
    bool update(const void* data, size_t size);
    bool final(Sha256Digest* out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
};

// Lowercase hexadecimal of a digest.
std::string sha256Hex(const Sha256Digest& digest);
// One-shot digest of bytes; false only when the system's library fails.
bool sha256Of(std::string_view bytes, Sha256Digest* out);
// Lowercase hexadecimal SHA-256 of the bytes; empty when the system's library fails.
std::string sha256HexOf(std::string_view bytes);
// Lowercase hexadecimal SHA-256 of a whole file, read in bounded pieces; empty when it cannot be
// read.
std::string fileSha256(const std::string& path);

}  // namespace veltrano
