#include "update/Inflate.h"

#include <zlib.h>

#include <climits>
#include <cstring>

namespace veltrano {

bool inflateChunk(uint16_t method, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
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
    if (inSize > UINT_MAX || outSize > UINT_MAX) {
        *why = "a chunk larger than 4 GiB";
        return false;
    }
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        *why = "no inflater";
        return false;
    }
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(inSize);
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(outSize);
    int rc = inflate(&zs, Z_SYNC_FLUSH);
    // A chunk before a full flush ends without the stream's end: all input taken is its end.
    const bool complete = (rc == Z_STREAM_END || (rc == Z_OK && zs.avail_in == 0)) && zs.avail_out == 0;
    bool more = false;
    if (complete && rc == Z_OK) {
        // Content beyond outSize would show as output still pending.
        uint8_t extra = 0;
        zs.next_out = &extra;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_SYNC_FLUSH);
        more = zs.avail_out == 0;
    }
    const uLong produced = zs.total_out;
    const char* message = zs.msg;
    inflateEnd(&zs);
    if (complete && !more && zs.avail_in == 0) return true;
    if (message != nullptr)
        *why = std::string("damaged compressed data: ") + message;
    else if (more || produced > outSize)
        *why = "the chunk holds more than " + std::to_string(outSize) + " bytes";
    else if (zs.avail_in != 0)
        *why = "bytes left after the chunk's content";
    else
        *why = "the chunk holds " + std::to_string(produced) + " bytes where " + std::to_string(outSize) +
               " were expected";
    return false;
}

}  // namespace veltrano
