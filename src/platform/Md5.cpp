/*
 * Formats the platform digest as lowercase hex, and wraps init, update and final into one call.
 */
#include "platform/Md5.h"

namespace veltrano {

bool Md5::final(std::string* hex) {
    unsigned char digest[16];
    if (!finalBytes(digest)) return false;
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    for (unsigned char b : digest) {
        // High nibble first: byte 0xa5 gives "a5".
        hex->push_back(kHex[b >> 4]);
        hex->push_back(kHex[b & 15]);
    }
    return true;
}

std::string md5HexOf(const void* data, size_t size) {
    Md5 md5;
    std::string hex;
    if (!md5.init() || !md5.update(data, size) || !md5.final(&hex)) return {};
    return hex;
}

}  // namespace veltrano
