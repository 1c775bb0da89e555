/*
 * Hashes a file by reading it once in 64 KiB chunks through readWhole, which hands each chunk to a
 * callback. fileMd5 feeds MD5 alone, while fileDigests feeds MD5 and SHA-256 from the same pass.
 * Any failure yields empty strings, and a stop flag is checked before each read.
 */
#include "update/Digest.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "platform/File.h"
#include "platform/Md5.h"
#include "platform/Sha256.h"
#include "util/Encoding.h"

namespace veltrano {

namespace {

constexpr size_t kChunk = 1 << 16;

// Reads the whole file in bounded pieces into take; false when it is missing, unreadable or empty,
// or when *stop was set meanwhile.
bool readWhole(const std::string& path, const std::atomic<bool>* stop,
               const std::function<void(const unsigned char*, size_t)>& take) {
    FILE* f = openFile(path, "rb");
    if (f == nullptr) return false;
    std::vector<unsigned char> buffer(kChunk);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        // A relaxed load is enough because the flag is only polled between chunks, so a stop takes
        // effect within one chunk.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        if (n > 0) {
            take(buffer.data(), n);
            total += n;
        }
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 131072 bytes takes two full reads; a third read returns 0 and ends the loop.
        if (n < buffer.size()) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    // The total > 0 test makes an empty file fail like a missing one.
    return ok && total > 0;
}

}  // namespace

std::string fileMd5(const std::string& path, const std::atomic<bool>* stop) {
    Md5 md5;
    std::string hex;
    // Evaluation stops at the first failure, so a failed init skips the reading entirely.
    if (!md5.init() || !readWhole(path, stop, [&](const unsigned char* p, size_t n) { md5.update(p, n); }) ||
        !md5.final(&hex))
        return "";
    return hex;
}

// Both fields are set only after every step succeeds, so out never holds one digest without the
// other.
FileDigests fileDigests(const std::string& path, const std::atomic<bool>* stop) {
    Md5 md5;
    md5.init();
    Sha256 strong;
    strong.init();
    FileDigests out;
    if (!readWhole(path, stop, [&](const unsigned char* p, size_t n) {
            md5.update(p, n);
            strong.update(p, n);
        }))
        return out;
    std::string md5Hex;
    Sha256Digest s{};
    if (!md5.final(&md5Hex) || !strong.final(&s)) return out;
    out.md5 = md5Hex;
    out.sha256 = sha256Hex(s);
    return out;
}

}  // namespace veltrano
