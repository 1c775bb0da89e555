/*
 * Tests judgeManifestSignature, which decides whether a manifest's bytes carry a valid signature
 * from one of the configured public key lines, with a signed timestamp no older than the newest
 * one already accepted. It also tests readNewestManifestTime and writeNewestManifestTime, which
 * keep that newest time in a file. The first test runs one table of cases through the judge, and
 * the second round-trips a time through a temporary file and then feeds the reader damaged text.
 */
#include "update/ManifestTrust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileUtils.h"
#include "support/SigningKeys.h"
#include "support/TestUtil.h"

using namespace veltrano;
using veltrano::test::makeSigningKeys;
using veltrano::test::publicKeyLine;
using veltrano::test::signedBy;

namespace {

// The exact signed bytes: a single trailing space added after signing must already be refused.
const std::string kManifest = R"({"version":"1.0.8","games":{}})";

}  // namespace

TEST(ManifestTrust, OnlyTheSignedBytesFromAConfiguredKeyAtNoOlderTimeAreAccepted) {
    // Three independent key pairs: studio and next are configured, stranger never is.
    const auto studio = makeSigningKeys(), next = makeSigningKeys(), stranger = makeSigningKeys();
    // The unparsable first line does not stop the other two from being tried, since the
    // studio-signed rows are still accepted.
    const std::vector<std::string> keys = {"not a key", publicKeyLine(studio), publicKeyLine(next)};
    // The third argument is signed along with the manifest; its timestamp 2000 is what the last
    // check expects back and what the newest column is compared with.
    const std::string good = signedBy(studio, kManifest, "timestamp:2000\tfile:version.json");
    std::string truncated = good.substr(0, good.size() / 2);
    const struct {
        const char* what;
        std::string manifest, signature;
        std::vector<std::string> keys;
        // The newest time accepted before, or none; an equal time passes (2000 against 2000) and
        // an older one fails (2000 against 2001).
        std::optional<uint64_t> newest;
        bool accepted;
    } rows[] = {
        {"signed", kManifest, good, keys, std::nullopt, true},
        {"the same manifest again", kManifest, good, keys, 2000, true},
        {"the second key", kManifest, signedBy(next, kManifest, "timestamp:2001"), keys, 2000, true},
        {"changed after signing", kManifest + " ", good, keys, std::nullopt, false},
        {"another key", kManifest, signedBy(stranger, kManifest), keys, std::nullopt, false},
        {"truncated signature", kManifest, truncated, keys, std::nullopt, false},
        {"no signature", kManifest, "", keys, std::nullopt, false},
        {"replayed older manifest", kManifest, good, keys, 2001, false},
        {"no timestamp", kManifest, signedBy(studio, kManifest, "file:version.json"), keys, std::nullopt,
         false},
        {"no usable key", kManifest, good, {"", "RWQ"}, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const ManifestTrust trust = judgeManifestSignature(row.manifest, row.signature, row.keys, row.newest);
        EXPECT_EQ(trust.accepted, row.accepted) << trust.problem;
        // Acceptance and an empty problem must agree: every refusal gives a reason and an
        // acceptance gives none.
        EXPECT_EQ(trust.problem.empty(), row.accepted);
    }
    // The timestamp is read from the signed text, not from the manifest.
    EXPECT_EQ(judgeManifestSignature(kManifest, good, keys, std::nullopt).timestamp, 2000u);
}

TEST(ManifestTrust, TheNewestSigningTimeSurvivesAndAnUnreadableFileCountsAsNone) {
    const std::string dir = test::makeTempFolder("veltrano-trust-");
    const std::string path = dir + "/signed-at.txt";
    std::string problem;
    // A missing file yields no time.
    EXPECT_FALSE(readNewestManifestTime(path, &problem));
    ASSERT_TRUE(writeNewestManifestTime(path, 1797000000));
    EXPECT_EQ(readNewestManifestTime(path, &problem), std::optional<uint64_t>(1797000000));
    // Empty text, a non-digit before or after the digits, and a number too large for 64 bits must
    // each give no time and a stated problem.
    for (const char* text : {"", "x12", "12x", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(FileUtils::instance()->writeText(text, path));
        problem.clear();
        EXPECT_FALSE(readNewestManifestTime(path, &problem));
        EXPECT_FALSE(problem.empty());
    }
    test::removeTree(dir);
}
