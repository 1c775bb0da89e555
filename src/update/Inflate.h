#pragma once
// One chunk of an entry's content from its compressed bytes alone: a chunked archive ends every
// chunk at a full flush, so each inflates with a fresh inflater; an archive without chunks has one
// chunk per entry, its whole stream.

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrano {

// method: 0 stored (the bytes are the content), 8 deflated (raw deflate). Writes exactly outSize
// bytes to out; false with *why when the bytes are not a chunk of that size (too few, too many,
// damaged, another method).
bool inflateChunk(uint16_t method, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                  std::string* why);

// Room after the input that inflateChunkPadded may overwrite.
constexpr size_t kInflatePadding = 2;
// The same for input followed by kInflatePadding bytes of room, which saves copying the input.
bool inflateChunkPadded(uint16_t method, uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                        std::string* why);

// The zip checksum (CRC-32) of data, continuing from crc (0 to start).
uint32_t contentCrc32(uint32_t crc, const void* data, size_t size);

}  // namespace veltrano
