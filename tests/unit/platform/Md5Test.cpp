#include "platform/Md5.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace veltrano {
namespace {

// Fed in pieces of the given sizes, in turn (none: at once); one object reused for every digest.
std::string md5Of(Md5* md5, const std::string& text, const std::vector<size_t>& pieces) {
    EXPECT_TRUE(md5->init());
    size_t at = 0;
    for (size_t i = 0; at < text.size(); ++i) {
        size_t n = pieces.empty() ? text.size() : pieces[i % pieces.size()];
        if (n > text.size() - at) n = text.size() - at;
        EXPECT_TRUE(md5->update(text.data() + at, n));
        at += n;
    }
    std::string hex;
    EXPECT_TRUE(md5->final(&hex));
    return hex;
}

TEST(Md5, Rfc1321SuiteWholeAndInPiecesWithOneObject) {
    const std::vector<std::pair<std::string, std::string>> suite = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    Md5 md5;
    for (const auto& [text, digest] : suite)
        for (const auto& feed : std::vector<std::vector<size_t>>{{}, {1}, {63, 1, 2}})
            EXPECT_EQ(md5Of(&md5, text, feed), digest) << '"' << text << '"';
    EXPECT_EQ(md5HexOf("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
    // Not initialised again after a final: nothing is pretended.
    std::string hex;
    EXPECT_FALSE(md5.update("x", 1));
    EXPECT_FALSE(md5.final(&hex));
}

}  // namespace
}  // namespace veltrano
