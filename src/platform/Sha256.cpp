/*
 * Turns SHA-256 digests into lowercase hexadecimal and computes them over bytes in memory or over
 * a whole file, each time with one Sha256 object driven through init, update and final. The file
 * form reads 1 MiB pieces with PositionalFile::readAt at a growing offset until a read returns 0.
 * A failed open, read or library step gives an empty string.
 */
#include "platform/Sha256.h"

#include <vector>

#include "platform/PositionalFile.h"

namespace veltrano {

std::string sha256Hex(const Sha256Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        // The high nibble comes first, so byte 0xa5 gives "a5".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

bool sha256Of(std::string_view bytes, Sha256Digest* out) {
    Sha256 hash;
    return hash.init() && hash.update(bytes.data(), bytes.size()) && hash.final(out);
}

std::string sha256HexOf(std::string_view bytes) {
    Sha256Digest digest;
    return sha256Of(bytes, &digest) ? sha256Hex(digest) : std::string();
}

std::string fileSha256(const std::string& path) {
    PositionalFile file;
    if (!file.openForReading(path)) return {};
    Sha256 hash;
    if (!hash.init()) return {};
    std::vector<char> buffer(1 << 20);
    uint64_t offset = 0;
    for (;;) {
        long long got = file.readAt(buffer.data(), buffer.size(), offset);
        if (got < 0) return {};
        if (got == 0) break;
        if (!hash.update(buffer.data(), static_cast<size_t>(got))) return {};
        offset += static_cast<uint64_t>(got);
    }
    Sha256Digest digest;
    return hash.final(&digest) ? sha256Hex(digest) : std::string();
}

}  // namespace veltrano
