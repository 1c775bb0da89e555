/*
 * Tests judgeManifest, which reads manifest JSON with the local version text and a flag saying the
 * local version file is missing. It decides to finish, download, retry or fail, and for a download
 * gives the entry's name, size and digests. Also covers sameDigest's case-blind comparison and
 * isDedicatedGameDir's refusal of anything but a plain subfolder.
 */
#include "update/Manifest.h"

#include <gtest/gtest.h>

using namespace veltrano;

namespace {

// Builds a manifest offering version, with an unrelated 1.0.6 entry and entryFields as the offered
// version's entry. extra goes right after the opening brace and must end with a comma.
std::string manifest(const std::string& entryFields, const std::string& version = "1.0.7",
                     const std::string& extra = "") {
    return R"({)" + extra + R"("version":")" + version +
           R"(","games":{"1.0.6":{"name":"old.zip","size":1,"md5":"x"},")" + version + R"(":{)" +
           entryFields + R"(}}})";
}

const std::string kEntry = R"("name":"game.zip","size":4096,"md5":"0123456789abcdef0123456789ABCDEF")";

}  // namespace

TEST(JudgeManifest, EqualVersionsFinishWhateverGamesHolds) {
    // Equal versions finish even with games absent, since nothing will be downloaded.
    auto d = judgeManifest(R"({"version":"1.0.7"})", "1.0.7", false);
    EXPECT_EQ(d.action, ManifestAction::Finish);
    EXPECT_EQ(d.svrVer, "1.0.7");
}

TEST(JudgeManifest, WithoutALocalVersionFileTheOfferedVersionIsDownloadedWhateverItIsCalled) {
    // A missing file reads as 1.0.0: a first release of that name must still be installed.
    for (const char* version : {"1.0.0", "1.0.7", ""}) {
        SCOPED_TRACE(version);
        auto d = judgeManifest(manifest(kEntry, version), "1.0.0", true);
        EXPECT_EQ(d.action, ManifestAction::Download);
        EXPECT_EQ(d.name, "game.zip");
    }
    // A download still needs a games object; a number there fails.
    EXPECT_EQ(judgeManifest(R"({"version":"1.0.0","games":5})", "1.0.0", true).action, ManifestAction::Fail);
}

TEST(JudgeManifest, VersionsCompareByteForByte) {
    // A newline or trailing space makes the texts differ, and 1.0.10 against 1.0.1 is just
    // different text. Each downloads: there is no trimming and no numeric comparison.
    EXPECT_EQ(judgeManifest(manifest(kEntry), "1.0.7\n", true).action, ManifestAction::Download);
    EXPECT_EQ(judgeManifest(manifest(kEntry), "1.0.7 ", true).action, ManifestAction::Download);
    EXPECT_EQ(judgeManifest(manifest(kEntry, "1.0.10"), "1.0.1", true).action, ManifestAction::Download);
}

TEST(JudgeManifest, OnlyLiteralTrueForcesWhenALocalVersionExists) {
    // With a local version file, these rows download a different version only when force is the
    // JSON value true.
    EXPECT_EQ(judgeManifest(manifest(kEntry + R"(,"force":true)"), "1.0.8", false).action,
              ManifestAction::Download);
    for (const char* force :
         {"", R"(,"force":false)", R"(,"force":1)", R"(,"force":"true")", R"(,"force":null)"}) {
        SCOPED_TRACE(force);
        auto d = judgeManifest(manifest(kEntry + force), "1.0.8", false);
        EXPECT_EQ(d.action, ManifestAction::Finish);
        // Without a local version file the archive is always downloaded.
        EXPECT_EQ(judgeManifest(manifest(kEntry + force), "1.0.0", true).action, ManifestAction::Download);
    }
}

TEST(JudgeManifest, ReadsTheEntryOfTheOfferedVersionWithA64BitSize) {
    // 6442450944 is above 2^32, so the size must not pass through 32 bits.
    auto d = judgeManifest(manifest(R"("name":"big.zip","size":6442450944,"md5":"AB")"), "1.0.0", true);
    ASSERT_EQ(d.action, ManifestAction::Download);
    EXPECT_EQ(d.name, "big.zip");
    EXPECT_EQ(d.size, 6442450944LL);
    EXPECT_EQ(d.md5, "AB");
}

TEST(JudgeManifest, ReadsTheStrongDigestAndTheIndexInLowerCase) {
    // Upper-case hex is lowered; each digest is 64 characters, the length of a SHA-256 hex digest.
    const std::string upper = std::string(32, 'A') + std::string(32, '0');
    auto d =
        judgeManifest(manifest(kEntry + R"(,"sha256":")" + upper + R"(","index":{"name":"game.zip.index",)" +
                               R"("size":77,"sha256":")" + upper + "\"}"),
                      "1.0.0", true);
    ASSERT_EQ(d.action, ManifestAction::Download) << d.problem;
    const std::string lower = std::string(32, 'a') + std::string(32, '0');
    EXPECT_EQ(d.sha256, lower);
    EXPECT_EQ(d.indexName, "game.zip.index");
    EXPECT_EQ(d.indexSize, 77);
    EXPECT_EQ(d.indexSha256, lower);
    // Older manifests name neither.
    EXPECT_TRUE(judgeManifest(manifest(kEntry), "1.0.0", true).sha256.empty());
}

TEST(JudgeManifest, NonObjectsAreRetried) {
    // Empty text, null, an array, cut-off JSON, a bare string and an HTML page are all answered
    // with Retry, never Fail.
    for (const char* body : {"", "null", "[1,2]", "{\"version\":", "\"1.0.7\"", "<html>busy</html>"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(judgeManifest(body, "1.0.0", true).action, ManifestAction::Retry);
    }
}

TEST(JudgeManifest, DeepNestingIsRetriedNotACrash) {
    // From the network: any depth must end as a malformed manifest, closed or not.
    const std::string open(1000000, '[');
    for (const std::string& body : {open, open + std::string(1000000, ']'), "{\"a\":" + open}) {
        EXPECT_EQ(judgeManifest(body, "1.0.0", true).action, ManifestAction::Retry);
    }
}

TEST(JudgeManifest, UnusableManifestsFail) {
    // Each body breaks one rule. The faults are: no version or a non-string one; no games or games
    // not an object; no entry for the offered version; a missing, non-string or path-like name; a
    // size not a positive integer; a bad digest. An index without a digest, named as the archive,
    // path-like or of size zero also fails.
    const std::vector<std::string> bodies = {
        R"({"games":{}})",
        R"({"version":107})",
        R"({"version":"1.0.7"})",
        R"({"version":"1.0.7","games":[]})",
        R"({"version":"1.0.7","games":{"1.0.6":{"name":"a","size":1,"md5":"x"}}})",
        manifest(R"("size":1,"md5":"x")"),
        manifest(R"("name":5,"size":1,"md5":"x")"),
        manifest(R"("name":"a.zip","size":"1","md5":"x")"),
        manifest(R"("name":"a.zip","size":1.5,"md5":"x")"),
        manifest(R"("name":"a.zip","size":0,"md5":"x")"),
        manifest(R"("name":"a.zip","size":1,"md5":7)"),
        manifest(R"("name":"../../a.zip","size":1,"md5":"x")"),
        manifest(R"("name":"sub/a.zip","size":1,"md5":"x")"),
        R"({"version":"1.0.7","games":{"1.0.7":"game.zip"}})",
        manifest(kEntry + R"(,"sha256":"abc")"),
        manifest(kEntry + R"(,"sha256":")" + std::string(63, 'a') + R"(g")"),
        manifest(kEntry + R"(,"index":{"name":"game.zip.index","size":10})"),
        manifest(kEntry + R"(,"index":{"name":"game.zip","size":10,"sha256":")" + std::string(64, 'a') +
                 "\"}"),
        manifest(kEntry + R"(,"index":{"name":"../i","size":10,"sha256":")" + std::string(64, 'a') + "\"}"),
        manifest(kEntry + R"(,"index":{"name":"i","size":0,"sha256":")" + std::string(64, 'a') + "\"}"),
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        auto d = judgeManifest(body, "1.0.0", true);
        EXPECT_EQ(d.action, ManifestAction::Fail);
        EXPECT_FALSE(d.problem.empty());
    }
}

TEST(JudgeManifest, AnInstalledGameIsKeptWhateverItsUnforcedEntryHolds) {
    // Unforced with a local version file, an unusable entry still finishes but records a problem.
    for (const std::string& entry :
         {std::string(R"("size":1,"md5":"x")"), std::string(R"("name":"a.zip","size":"1","md5":"x")"),
          std::string(R"("name":"../a.zip","size":1,"md5":"x")")}) {
        SCOPED_TRACE(entry);
        auto kept = judgeManifest(manifest(entry), "1.0.6", false);
        EXPECT_EQ(kept.action, ManifestAction::Finish);
        EXPECT_FALSE(kept.problem.empty());
        // A download would follow: now the entry must be usable.
        EXPECT_EQ(judgeManifest(manifest(entry + R"(,"force":true)"), "1.0.6", false).action,
                  ManifestAction::Fail);
    }
}

TEST(JudgeManifest, DownloadThreadIsKeptAndClamped) {
    // A number in range is kept as given. Out-of-range numbers, even the largest unsigned 64-bit
    // value, clamp to 1 through 64, and a string is ignored.
    auto d = judgeManifest(R"({"downloadThread":4,"version":"1.0.7"})", "1.0.7", false);
    EXPECT_TRUE(d.hasDownloadThread);
    EXPECT_EQ(d.downloadThread, 4);
    EXPECT_EQ(judgeManifest(R"({"downloadThread":0,"version":"x"})", "x", false).downloadThread, 1);
    EXPECT_EQ(judgeManifest(R"({"downloadThread":-5,"version":"x"})", "x", false).downloadThread, 1);
    EXPECT_EQ(judgeManifest(R"({"downloadThread":65,"version":"x"})", "x", false).downloadThread, 64);
    EXPECT_EQ(judgeManifest(R"({"downloadThread":99999999999,"version":"x"})", "x", false).downloadThread,
              64);
    EXPECT_EQ(
        judgeManifest(R"({"downloadThread":18446744073709551615,"version":"x"})", "x", false).downloadThread,
        64);
    EXPECT_FALSE(judgeManifest(R"({"downloadThread":"8","version":"x"})", "x", false).hasDownloadThread);
    // Stored even when the manifest fails later.
    auto failed = judgeManifest(R"({"downloadThread":3})", "x", false);
    EXPECT_EQ(failed.action, ManifestAction::Fail);
    EXPECT_EQ(failed.downloadThread, 3);
}

TEST(SameDigest, IgnoresCaseOnly) {
    EXPECT_TRUE(sameDigest("0123abcdef", "0123ABCDEF"));
    EXPECT_FALSE(sameDigest("0123abcdef", "0123abcdee"));
    EXPECT_FALSE(sameDigest("0123abcdef", "0123abcdef0"));
    // Two empty digests never match, so a missing digest can never pass as equal.
    EXPECT_FALSE(sameDigest("", ""));
}

TEST(DedicatedGameDir, RefusesEverythingThatIsNotASubdirectory) {
    // Accepted: relative paths to a folder below the working folder, where ".." appears only
    // inside a name such as a..b.
    for (const char* ok : {"game", "games/qrvn", "game/", "./game", "a..b"}) {
        EXPECT_TRUE(isDedicatedGameDir(ok, nullptr)) << ok;
    }
    // Refused: empty or current-folder paths, absolute and drive paths, backslashes, and any ".."
    // segment, even one that stays inside.
    for (const char* bad : {"", ".", "./", "./.", "/", "/opt/game", "\\game", "C:/game", "c:game", "..",
                            "../game", "game/../..", "game/..", "a\\..\\b"}) {
        std::string why;
        EXPECT_FALSE(isDedicatedGameDir(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}
