// The multi-range answer reader on hostile bodies fed in hostile pieces: never a crash, never an
// empty hand-over, never more bytes handed on than the body holds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "update/RangeFetch.h"

using namespace veltrano;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the piece size, the rest is the body.
    const size_t piece = 1 + data[0] % 64;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    ByteRangesReader reader;
    fuzz::require(reader.begin("multipart/byteranges; boundary=B"), "a usable type was refused");
    size_t handed = 0;
    auto sink = [&](uint64_t, const char*, size_t n) {
        fuzz::require(n > 0, "an empty hand-over");
        handed += n;
        return true;
    };
    for (size_t at = 0; at < body.size(); at += piece)
        if (!reader.feed(body.data() + at, std::min(piece, body.size() - at), sink)) {
            fuzz::require(!reader.why().empty(), "a refusal without a reason");
            break;
        }
    fuzz::require(handed <= body.size(), "more bytes handed on than came");
    return 0;
}
