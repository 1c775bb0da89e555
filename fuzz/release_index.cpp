// The release index reader on hostile files: never a crash, and whatever it accepts is consistent
// and survives a round trip.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "update/ReleaseIndex.h"

using namespace veltrano;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ReleaseIndex index;
    std::string problem;
    // A refused file ends the run here, once its reason is checked.
    if (!readReleaseIndex(bytes, &index, &problem)) {
        fuzz::require(!problem.empty(), "a refusal without a reason");
        return 0;
    }
    for (const ReleaseEntry& e : index.entries) {
        fuzz::require(!e.name.empty(), "an entry without a name");
        // The end is tested by subtracting from archiveSize only after dataOffset is known to fit,
        // so a huge dataOffset plus compressedSize cannot wrap past 2^64 and pass.
        fuzz::require(
            e.dataOffset <= index.archiveSize && e.compressedSize <= index.archiveSize - e.dataOffset,
            "an entry outside the archive: " + e.name);
        fuzz::require(!e.chunks.empty(), "an entry without chunks: " + e.name);
        // Each chunk must start where the previous one ended, in plain and compressed offsets
        // alike, the compressed ones counted from dataOffset, so no gap or overlap passes.
        uint64_t at = 0, compressedAt = e.dataOffset;
        for (const ReleaseChunk& c : e.chunks) {
            fuzz::require(c.offset == at && c.compressedOffset == compressedAt,
                          "chunks with a gap: " + e.name);
            at += c.size;
            compressedAt += c.compressedSize;
        }
        // The chunk sizes must add up to the entry's own sizes, e.g. chunks of 10 and 6 bytes for
        // a size of 16.
        fuzz::require(at == e.size && compressedAt == e.dataOffset + e.compressedSize,
                      "chunks that do not cover: " + e.name);
    }
    ReleaseIndex again;
    // Whatever was accepted must be written out and read back into an equal index.
    fuzz::require(readReleaseIndex(writeReleaseIndex(index), &again, &problem),
                  "a rewrite refused: " + problem);
    fuzz::require(again == index, "a rewrite reads back differently");
    return 0;
}
