#include "platform/Sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestEnv.h"

using namespace veltrano;

namespace {

struct KnownAnswer {
    std::string input;
    size_t piece;  // bytes per update; 0: one update
    const char* digest;
};

std::string streamed(const std::string& input, size_t piece) {
    Sha256 hash;
    EXPECT_TRUE(hash.init());
    if (piece == 0) piece = input.size() + 1;
    for (size_t at = 0; at < input.size(); at += piece)
        EXPECT_TRUE(hash.update(input.data() + at, std::min(piece, input.size() - at)));
    Sha256Digest d;
    EXPECT_TRUE(hash.final(&d));
    return sha256Hex(d);
}

}  // namespace

TEST(Sha256, KnownAnswersWholeAndInPieces) {
    const std::string million(1000000, 'a');
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const KnownAnswer rows[] = {
        {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {twoBlocks, 0, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {twoBlocks, 7, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, 0, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {million, 4093, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {million, 64, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const KnownAnswer& row : rows) {
        SCOPED_TRACE(testing::Message() << row.input.size() << " bytes in pieces of " << row.piece);
        EXPECT_EQ(streamed(row.input, row.piece), row.digest);
        EXPECT_EQ(sha256HexOf(row.input), row.digest);
    }
}

TEST(Sha256, InitStartsOverAndTheFileHelperStreamsAFile) {
    Sha256 hash;
    ASSERT_TRUE(hash.init());
    ASSERT_TRUE(hash.update("left over", 9));
    ASSERT_TRUE(hash.init());
    ASSERT_TRUE(hash.update("abc", 3));
    Sha256Digest d;
    ASSERT_TRUE(hash.final(&d));
    EXPECT_EQ(sha256Hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    veltrano::test::TestEnv env;
    // Larger than the helper's read buffer, so that it takes several reads.
    std::string big(3 * 1048576 + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
    ASSERT_TRUE(env.writeFile("big.bin", big));
    EXPECT_EQ(fileSha256(env.path("big.bin")), sha256HexOf(big));
    ASSERT_TRUE(env.writeFile("empty", ""));
    EXPECT_EQ(fileSha256(env.path("empty")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fileSha256(env.path("missing")), "");
}
