/*
 * Tests inflateChunk, which inflates one chunk of a chunked archive into a buffer of exactly the
 * expected size. deflateParts builds the chunks with zlib, flushing fully between parts so each
 * chunk inflates without the ones before it. The table then checks good chunks, stored bytes, and
 * each way a chunk must be refused with a reason. It also checks that nothing is written past the
 * size given.
 */
#include "update/Inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

using namespace veltrano;

namespace {

// A raw deflate stream of parts with a full flush after each but the last: the compressed bytes of
// every part, as a chunked archive holds them.
std::vector<std::string> deflateParts(const std::vector<std::string>& parts) {
    z_stream zs{};
    // Negative window bits make zlib write raw deflate with no header or trailer, the form a zip
    // entry holds.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::string> out;
    for (size_t i = 0; i < parts.size(); ++i) {
        // deflateBound plus a margin sizes the buffer so one deflate call takes in the whole part;
        // the check on its return catches it if not.
        std::string compressed(deflateBound(&zs, parts[i].size()) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
        zs.avail_in = static_cast<uInt>(parts[i].size());
        zs.next_out = reinterpret_cast<Bytef*>(compressed.data());
        zs.avail_out = static_cast<uInt>(compressed.size());
        // A full flush ends the part on a byte boundary and resets the dictionary, so no later
        // chunk refers back into this one; the last part finishes the stream instead.
        EXPECT_EQ(deflate(&zs, i + 1 < parts.size() ? Z_FULL_FLUSH : Z_FINISH),
                  i + 1 < parts.size() ? Z_OK : Z_STREAM_END);
        // Keeps only the bytes deflate actually wrote.
        compressed.resize(compressed.size() - zs.avail_out);
        out.push_back(compressed);
    }
    deflateEnd(&zs);
    return out;
}

const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace

TEST(InflateChunkTest, EachChunkInflatesOnItsOwnAndNothingElseDoes) {
    std::string text;
    // Builds text of about 200000 bytes from varied lines, split below at 70000 and 160000 into
    // three parts.
    for (int i = 0; text.size() < 200000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + " of the game\n";
    const std::vector<std::string> parts{text.substr(0, 70000), text.substr(70000, 90000),
                                         text.substr(160000)};
    const std::vector<std::string> chunks = deflateParts(parts);
    ASSERT_EQ(chunks.size(), 3u);

    struct Row {
        const char* what;
        uint16_t method;
        std::string in;
        std::string content;  // what it must give; "" with ok false: must be refused
        size_t outSize;
        bool ok;
    };
    const std::string& middle = chunks[1];
    std::string damaged = middle;
    // Flipping bits mid-chunk must make inflation fail rather than quietly give wrong bytes.
    damaged[damaged.size() / 2] ^= 0x55;
    // Method 8 is deflate and 0 is stored, as in zip. Any size mismatch, truncation, damage,
    // trailing bytes or unknown method must be refused.
    const std::vector<Row> rows{
        {"first chunk, ends at a full flush", 8, chunks[0], parts[0], parts[0].size(), true},
        {"middle chunk", 8, middle, parts[1], parts[1].size(), true},
        {"last chunk, ends the stream", 8, chunks[2], parts[2], parts[2].size(), true},
        {"two chunks together", 8, chunks[0] + chunks[1], parts[0] + parts[1],
         parts[0].size() + parts[1].size(), true},
        {"stored", 0, "plain bytes", "plain bytes", 11, true},
        {"stored, other size", 0, "plain bytes", "", 10, false},
        {"expected more content", 8, middle, "", parts[1].size() + 1, false},
        {"expected less content", 8, middle, "", parts[1].size() - 1, false},
        {"cut short", 8, middle.substr(0, middle.size() - 40), "", parts[1].size(), false},
        {"damaged", 8, damaged, "", parts[1].size(), false},
        {"bytes after the stream's end", 8, chunks[2] + "xyz", "", parts[2].size(), false},
        {"unknown method", 12, middle, "", parts[1].size(), false},
    };
    for (const Row& row : rows) {
        // One sentinel byte of 0xEE after outSize shows whether inflateChunk wrote beyond the
        // length it was given.
        std::vector<uint8_t> out(row.outSize + 1, 0xEE);
        std::string why;
        const bool ok = inflateChunk(row.method, bytes(row.in), row.in.size(), out.data(), row.outSize, &why);
        EXPECT_EQ(ok, row.ok) << row.what << ": " << why;
        // Content is compared only when the call both succeeded and should have; a wrong success
        // is already reported by the ok check.
        if (ok && row.ok) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + row.outSize), row.content) << row.what;
        }
        if (!ok) {
            EXPECT_FALSE(why.empty()) << row.what;
        }
        EXPECT_EQ(out[row.outSize], 0xEE) << row.what << ": wrote past the end";
    }
}
