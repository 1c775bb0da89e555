/*
 * Tests ByteRangesReader, a streaming parser for multipart/byteranges HTTP bodies. begin takes the
 * Content-Type value and fails without that type or a boundary. feed takes body bytes split
 * anywhere and hands each part's data to a sink, with the absolute offset taken from the part's
 * Content-Range. finished reports whether the closing delimiter was reached, and why gives the
 * reason for a refusal. Every table row is fed whole, byte by byte, and in 7-byte pieces, so no
 * outcome may depend on where the body is cut.
 */
#include "update/RangeFetch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace veltrano;

namespace {

const std::string kType = "multipart/byteranges; boundary=THIS_STRING_SEPARATES";

// One part: delimiter, headers, an inclusive Content-Range (part(10, "ab") gives bytes
// 10-11/1000), a blank line, the data, and the CRLF that precedes the next delimiter.
std::string part(uint64_t first, const std::string& bytes, const std::string& extraHeaders = "") {
    return "--THIS_STRING_SEPARATES\r\nContent-Type: application/zip\r\n" + extraHeaders +
           "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + bytes.size() - 1) +
           "/1000\r\n\r\n" + bytes + "\r\n";
}
// The close delimiter, marked by the trailing "--".
const std::string kEnd = "--THIS_STRING_SEPARATES--\r\n";

struct Outcome {
    bool ok = false;
    bool finished = false;
    std::map<uint64_t, std::string> bytes;  // by offset, each byte on its own
};

// Feeds the body in pieces of the given size (0: at once).
Outcome read(const std::string& type, const std::string& body, size_t piece) {
    ByteRangesReader reader;
    Outcome out;
    if (!reader.begin(type)) return out;
    // Stores each byte on its own, so the result is the same however the reader splits its calls
    // to the sink.
    auto sink = [&](uint64_t offset, const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) out.bytes[offset + i] = std::string(1, data[i]);
        return true;
    };
    out.ok = true;
    const size_t step = piece == 0 ? body.size() : piece;
    // Stops at the first refusal; ok then holds that feed's false result.
    for (size_t at = 0; at < body.size() && out.ok; at += step)
        out.ok = reader.feed(body.data() + at, std::min(step, body.size() - at), sink);
    out.finished = reader.finished();
    return out;
}

std::string spelled(const std::map<uint64_t, std::string>& bytes) {
    std::string s;
    // Offset followed by the byte, e.g. "10a 11b ".
    for (const auto& [offset, b] : bytes) s += std::to_string(offset) + b + " ";
    return s;
}

}  // namespace

TEST(ByteRangesReaderTest, PartsGoToTheirOffsetsAndMalformedAnswersAreRefused) {
    struct Row {
        const char* what;
        std::string type;
        std::string body;
        bool ok;
        bool finished;
        std::string bytes;  // spelled()
    };
    // Rows expect the following: a delimiter-shaped sequence inside data is delivered as data; a
    // cut body stays unfinished but not refused; data before a refusal still reaches the sink;
    // 9000 header bytes without a blank line, a backward range and a range whose length overflows
    // 64 bits are all refused.
    const std::vector<Row> rows{
        {"two parts", kType, part(10, "ab") + part(20, "xyz") + kEnd, true, true, "10a 11b 20x 21y 22z "},
        {"preamble, quoted boundary, epilogue", "multipart/byteranges; boundary=\"THIS_STRING_SEPARATES\"",
         "ignored preamble\r\n" + part(5, "q") + kEnd + "epilogue", true, true, "5q "},
        {"data holding the delimiter", kType, part(0, "\r\n--THIS_STRING_SEPARATES\r\n") + kEnd, true, true,
         "0\r 1\n 2- 3- 4T 5H 6I 7S 8_ 9S 10T 11R 12I 13N 14G 15_ 16S 17E 18P 19A 20R 21A 22T 23E 24S 25\r "
         "26\n "},
        {"cut before the end", kType, part(10, "ab"), true, false, "10a 11b "},
        {"a part without a range", kType, "--THIS_STRING_SEPARATES\r\nContent-Type: x\r\n\r\nab\r\n" + kEnd,
         false, false, ""},
        {"a range that would wrap its length", kType,
         "--THIS_STRING_SEPARATES\r\nContent-Range: bytes 0-18446744073709551615/10\r\n\r\nab\r\n", false,
         false, ""},
        {"a bad range", kType, "--THIS_STRING_SEPARATES\r\nContent-Range: bytes 9-3/10\r\n\r\nab\r\n", false,
         false, ""},
        {"bytes after a part's data", kType,
         part(1, "ab").substr(0, part(1, "ab").size() - 2) + "XX\r\n" + kEnd, false, false, "1a 2b "},
        {"headers without an end", kType, "--THIS_STRING_SEPARATES\r\n" + std::string(9000, 'h'), false,
         false, ""},
        {"another type", "application/zip", part(0, "a"), false, false, ""},
        {"no boundary", "multipart/byteranges", part(0, "a"), false, false, ""},
    };
    for (const Row& row : rows) {
        for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
            const Outcome out = read(row.type, row.body, piece);
            EXPECT_EQ(out.ok, row.ok) << row.what << ", pieces of " << piece;
            EXPECT_EQ(out.finished, row.finished) << row.what << ", pieces of " << piece;
            EXPECT_EQ(spelled(out.bytes), row.bytes) << row.what << ", pieces of " << piece;
        }
    }
}

TEST(ByteRangesReaderTest, ASinkThatRefusesStopsTheReading) {
    ByteRangesReader reader;
    ASSERT_TRUE(reader.begin(kType));
    const std::string body = part(0, "abc") + part(9, "d") + kEnd;
    int calls = 0;
    EXPECT_FALSE(
        reader.feed(body.data(), body.size(), [&](uint64_t, const char*, size_t) { return ++calls < 1; }));
    // Exactly one call: the reader must not call the sink again after a refusal.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(reader.why().empty());
}
