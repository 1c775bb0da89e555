#include "update/Inflate.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <vector>

namespace veltrano {

namespace {

// An empty final block with fixed codes: input that ends at a full flush (byte-aligned) gets a proper
// end from it, and a stream that already ended leaves it unread.
constexpr uint8_t kEmptyFinalBlock[kInflatePadding] = {0x03, 0x00};

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

bool inflateChunk(uint16_t method, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                  std::string* why) {
    std::vector<uint8_t> padded(inSize + kInflatePadding);
    if (inSize > 0) std::memcpy(padded.data(), in, inSize);
    return inflateChunkPadded(method, padded.data(), inSize, out, outSize, why);
}

bool inflateChunkPadded(uint16_t method, uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                        std::string* why) {
    if (method == 0) {
        if (inSize != outSize) {
            *why = "a stored chunk of " + std::to_string(inSize) + " bytes where " + std::to_string(outSize) +
                   " were expected";
            return false;
        }
        if (outSize > 0) std::memcpy(out, in, outSize);
        return true;
    }
    if (method != 8) {
        *why = "compression method " + std::to_string(method) + " is not supported";
        return false;
    }
    // One per thread: chunks come by the thousand.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
    if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
    if (!decompressor) {
        *why = "no inflater";
        return false;
    }
    std::memcpy(in + inSize, kEmptyFinalBlock, kInflatePadding);
    size_t consumed = 0;
    size_t produced = 0;
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(
        decompressor.get(), in, inSize + kInflatePadding, out, outSize, &consumed, &produced);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
        *why = "the chunk holds more than " + std::to_string(outSize) + " bytes";
        return false;
    }
    if (rc != LIBDEFLATE_SUCCESS) {
        *why = "damaged compressed data";
        return false;
    }
    // The chunk ended the stream itself, or the added block did; anything else is no chunk.
    if (consumed != inSize && consumed != inSize + kInflatePadding) {
        *why = consumed < inSize ? "bytes left after the chunk's content" : "damaged compressed data";
        return false;
    }
    if (produced != outSize) {
        *why = "the chunk holds " + std::to_string(produced) + " bytes where " + std::to_string(outSize) +
               " were expected";
        return false;
    }
    return true;
}

uint32_t contentCrc32(uint32_t crc, const void* data, size_t size) {
    return libdeflate_crc32(crc, data, size);
}

}  // namespace veltrano
