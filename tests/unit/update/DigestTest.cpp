/*
 * Checks that fileMd5 and fileDigests hash every byte of a file, matching digests taken of the
 * same bytes in memory. It also checks that an empty file, a missing path and a folder all give
 * empty digests rather than a digest of zero bytes.
 */
#include "update/Digest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Sha256.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"

using namespace veltrano;

TEST(FileMd5, StreamsLargeFilesAndGivesEmptyForNothing) {
    veltrano::test::TestEnv env;
    std::string big;
    // Mixing i with i shifted right by seven gives 300000 varied bytes, so a digest that dropped
    // or repeated any part of the file would not match.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>((i * 31) ^ (i >> 7));
    ASSERT_TRUE(env.writeFile("big.bin", big));
    EXPECT_EQ(fileMd5(env.path("big.bin")), veltrano::test::md5Of(big));
    ASSERT_TRUE(env.writeFile("abc", "abc"));
    EXPECT_EQ(fileMd5(env.path("abc")), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_TRUE(env.writeFile("empty", ""));
    // An empty file gives "", not the MD5 of zero bytes, so an empty result always means there is
    // no digest.
    EXPECT_EQ(fileMd5(env.path("empty")), "");
    EXPECT_EQ(fileMd5(env.path("missing")), "");
    EXPECT_EQ(fileMd5(env.path("")), "");  // a folder

    // Both digests from one reading agree with each taken alone.
    const FileDigests both = fileDigests(env.path("big.bin"));
    EXPECT_EQ(both.md5, veltrano::test::md5Of(big));
    EXPECT_EQ(both.sha256, sha256HexOf(big));
    EXPECT_EQ(fileDigests(env.path("abc")).sha256,
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const char* nothing : {"empty", "missing", ""}) {
        const FileDigests none = fileDigests(env.path(nothing));
        EXPECT_TRUE(none.md5.empty() && none.sha256.empty()) << nothing;
    }
}
