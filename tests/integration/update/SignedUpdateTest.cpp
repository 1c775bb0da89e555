// Signed releases end to end: veltrano-update with "update_public_key" against veltrano-devserver.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "platform/Sha256.h"
#include "support/SigningKeys.h"
#include "support/TestUtil.h"
#include "update/ReleaseIndex.h"

namespace veltrano::test {
namespace {

// Exit status that every refused case below expects from veltrano-update when the signed manifest,
// its signature or what it names fails a check.
constexpr int kNotVerified = 13;

// The manifest with its offered entry changed.
std::string withEntry(
    const std::string& manifest,
    const std::function<void(rapidjson::Value&, rapidjson::Document::AllocatorType&)>& change) {
    rapidjson::Document doc;
    doc.Parse(manifest.c_str());
    // The offered entry is the member of "games" keyed by the top-level "version" string. The
    // callback edits it in place and must use the document's allocator, so that any string it adds
    // lives as long as the document. The text has to parse as an object holding both members.
    change(doc["games"][doc["version"].GetString()], doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The whole document is written out again with the compact Writer. The returned text, not the
    // file on disk, is what a caller must sign and serve.
    doc.Accept(writer);
    return buffer.GetString();
}

std::string signedAt(const SigningKeys& keys, const std::string& bytes, long long when) {
    // The signature carries this text beside the signed bytes. With when = 42 it reads
    // "timestamp:42\tfile:version.json". The replay row below shows that a signature dated before
    // one already accepted is refused.
    return signedBy(keys, bytes, "timestamp:" + std::to_string(when) + "\tfile:version.json");
}

class SignedUpdate : public UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        // A fatal failure in the base SetUp means the server is not running, so nothing else is
        // prepared.
        if (HasFatalFailure()) return;
        makeGameFolder();
        // Packing 1.0.7 fills www with its archive, its index and version.json before anything is
        // published.
        pack("1.0.7");
        // Signing times count from now: on Windows the download folder, which remembers the newest
        // one, is shared by every test.
        now = static_cast<long long>(std::time(nullptr));
        // Two keys are carried, other first and studio second. Most tests sign with studio, and
        // the last step signs with other, which shows that either key is accepted. The extra
        // members start with a comma because writeConfig appends them right after its last member.
        writeConfig(
            "", "", "", "", "game", "run.sh",
            ",\"update_public_key\":[\"" + publicKeyLine(other) + "\",\"" + publicKeyLine(studio) + "\"]");
    }
    // The manifest as served, signed by the studio at the given time.
    void publish(const std::string& manifest, long long when) {
        // The signature is made over exactly the bytes served, so a caller can alter either file
        // afterwards to break the pair on purpose.
        ASSERT_TRUE(writeWww("version.json", manifest));
        ASSERT_TRUE(writeWww("version.json.minisig", signedAt(studio, manifest, when)));
    }

    // The packed 1.0.8 manifest, forced, with these bytes served as its index.
    std::string forcedWithIndex(const std::string& index) {
        // The index is served first so that its digest and size can be written into the entry that
        // names it.
        EXPECT_TRUE(writeWww("game-1.0.8.zip.index", index));
        return withEntry(readAbsolute(wwwPath("version.json")),
                         [&](rapidjson::Value& entry, auto& allocator) {
                             // Forcing the entry makes the installed 1.0.7 eligible for
                             // replacement. Then the served index is the only thing that can stop
                             // the install.
                             entry.AddMember("force", true, allocator);
                             const std::string digest = sha256HexOf(index);
                             entry["index"]["sha256"].SetString(
                                 digest.c_str(), static_cast<rapidjson::SizeType>(digest.size()), allocator);
                             // The entry's "index" sha256 and size are overwritten to match the
                             // given bytes, so the signed manifest vouches for whatever index was
                             // served.
                             entry["index"]["size"].SetInt64(static_cast<int64_t>(index.size()));
                         });
    }

    // Each test gets two fresh key pairs. studio signs unless a test says otherwise.
    SigningKeys studio = makeSigningKeys(), other = makeSigningKeys();
    // Set from the clock in SetUp. All signing times are offsets from it.
    long long now = 0;
};

TEST_F(SignedUpdate, OnlyWhatTheStudioSignedIsInstalled) {
    // The packed manifest is signed unchanged at now, so the first run installs 1.0.7.
    publish(readAbsolute(wwwPath("version.json")), now);
    RunResult first = runUpdate();
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(env.readFile("game/version"), "1.0.7");
    EXPECT_NE(env.readFile("Veltrano.log").find("the manifest's signature is valid"), std::string::npos);
    // Every refused row below must leave this tree exactly as it is.
    const auto installed = treeSnapshot(env.path("game"));

    pack("1.0.8");
    // Forced, so that every check below is what stops it.
    const std::string manifest = withEntry(
        readAbsolute(wwwPath("version.json")),
        [](rapidjson::Value& entry, auto& allocator) { entry.AddMember("force", true, allocator); });
    // The first hex digit is flipped, with '0' becoming '1' and any other digit becoming '0'. The
    // digest therefore always differs from the real one but keeps its length and form.
    const std::string wrongSha = withEntry(manifest, [](rapidjson::Value& entry, auto& allocator) {
        std::string digest = entry["sha256"].GetString();
        digest[0] = digest[0] == '0' ? '1' : '0';
        entry["sha256"].SetString(digest.c_str(), static_cast<rapidjson::SizeType>(digest.size()), allocator);
    });
    const std::string wrongIndex = withEntry(manifest, [](rapidjson::Value& entry, auto& allocator) {
        std::string digest = entry["index"]["sha256"].GetString();
        digest[0] = digest[0] == '0' ? '1' : '0';
        entry["index"]["sha256"].SetString(digest.c_str(), static_cast<rapidjson::SizeType>(digest.size()),
                                           allocator);
    });
    const std::string noSha =
        withEntry(manifest, [](rapidjson::Value& entry, auto&) { entry.RemoveMember("sha256"); });
    // One studio signature dated now + 10. The rows that alter the served bytes or truncate the
    // signature reuse it.
    const std::string signature = signedAt(studio, manifest, now + 10);
    // Each row pairs the served manifest with its signature, where an empty signature means none
    // is served, and gives the log text the refusal must leave.
    const struct {
        const char* what;
        std::string served, signature;
        const char* logged;
    } rows[] = {
        {"changed after signing", manifest + " ", signature, "does not verify"},
        {"signed by a key the launcher does not carry", manifest,
         signedAt(makeSigningKeys(), manifest, now + 10), "does not verify"},
        {"no signature", manifest, "", "no signature: HTTP 404"},
        {"a truncated signature", manifest, signature.substr(0, signature.size() - 20), "cannot be read"},
        {"an older signed manifest replayed", manifest, signedAt(studio, manifest, now - 3600), "replayed"},
        {"an archive of another SHA-256", wrongSha, signedAt(studio, wrongSha, now + 10), "sha256 mismatch"},
        {"an index of another SHA-256", wrongIndex, signedAt(studio, wrongIndex, now + 10),
         "release index mismatch"},
        {"no SHA-256 for the archive", noSha, signedAt(studio, noSha, now + 10), "names no sha256"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(writeWww("version.json", row.served));
        // The previous row's signature is deleted first, so an empty signature really produces a
        // 404.
        std::filesystem::remove(wwwPath("version.json.minisig"));
        if (!row.signature.empty()) {
            ASSERT_TRUE(writeWww("version.json.minisig", row.signature));
        }
        // Dropping the kept 1.0.7 index makes each run fetch the whole archive instead of
        // patching.
        forgetInstalledIndex();
        RunResult r = runUpdate();
        EXPECT_EQ(r.status, kNotVerified) << r.out;
        EXPECT_EQ(treeSnapshot(env.path("game")), installed);
        EXPECT_NE(env.readFile("Veltrano.log").find(row.logged), std::string::npos);
    }

    // Signed by the other carried key, the new version installs.
    ASSERT_TRUE(writeWww("version.json", manifest));
    // The time now + 20 is newer than the signature accepted at now, so this one is not taken as a
    // replay.
    ASSERT_TRUE(writeWww("version.json.minisig", signedAt(other, manifest, now + 20)));
    RunResult last = runUpdate();
    ASSERT_EQ(last.status, 0) << last.out;
    EXPECT_EQ(env.readFile("game/version"), "1.0.8");
#ifndef _WIN32
    // The installed game's verified index stays in the download folder, for checks and repairs.
    EXPECT_EQ(readAbsolute(keptIndexPath(downloadDir())), readAbsolute(wwwPath("game-1.0.8.zip.index")));
#endif
}

TEST_F(SignedUpdate, AnArchiveWhoseFilesDifferFromItsIndexIsNotInstalled) {
    publish(readAbsolute(wwwPath("version.json")), now);
    ASSERT_EQ(runUpdate().status, 0);
    const auto installed = treeSnapshot(env.path("game"));
    // The index of one build served beside the archive of another of the same size, both named by
    // a signed manifest: the archive is what the manifest says, its files are not what the index says.
    pack("1.0.8");
    // The first 1.0.8 build's index and archive size are kept for comparison after the rebuild.
    const std::string index = readAbsolute(wwwPath("game-1.0.8.zip.index"));
    const auto size = std::filesystem::file_size(wwwPath("game-1.0.8.zip"));
    // This path, relative to www, reaches the source game folder. "jello" is as long as "hello",
    // so the rebuilt archive keeps its size, as the next assertion checks.
    ASSERT_TRUE(writeWww("../src/data/readme.txt", "jello"));
    pack("1.0.8");
    ASSERT_EQ(std::filesystem::file_size(wwwPath("game-1.0.8.zip")), size);
    // pack rewrote version.json for the second build, so the manifest's archive digest is right.
    // Only the index is the first build's.
    const std::string manifest = forcedWithIndex(index);
    publish(manifest, now + 10);
    forgetInstalledIndex();
    RunResult r = runUpdate();
    EXPECT_EQ(r.status, kNotVerified) << r.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), installed);
    // A refused extraction must leave no staging folder behind.
    EXPECT_FALSE(env.exists("game.veltrano-staging"));
    EXPECT_NE(env.readFile("Veltrano.log").find("extracted data/readme.txt does not match its SHA-256"),
              std::string::npos);
}

TEST_F(SignedUpdate, AnIndexNamingAFileTheArchiveLacksIsRefused) {
    publish(readAbsolute(wwwPath("version.json")), now);
    ASSERT_EQ(runUpdate().status, 0);
    const auto installed = treeSnapshot(env.path("game"));
    pack("1.0.8");
    ReleaseIndex index;
    std::string problem;
    ASSERT_TRUE(readReleaseIndexFile(wwwPath("game-1.0.8.zip.index"), &index, &problem)) << problem;
    // The added entry copies the last entry's fields and changes only the name. It looks
    // plausible, but the archive has no such file.
    ReleaseEntry extra = index.entries.back();
    extra.name = "data/extra.dat";
    index.entries.push_back(extra);
    // The edited index is written out and served, and its own digest goes into the manifest. The
    // index itself therefore passes its check, and only the comparison with the archive fails.
    publish(forcedWithIndex(writeReleaseIndex(index)), now + 10);
    forgetInstalledIndex();
    RunResult r = runUpdate();
    EXPECT_EQ(r.status, kNotVerified) << r.out;
    EXPECT_EQ(treeSnapshot(env.path("game")), installed);
    EXPECT_NE(env.readFile("Veltrano.log").find("differs from its release index: missing data/extra.dat"),
              std::string::npos);
}

TEST_F(SignedUpdate, AManifestAndSignatureOfDifferentAgesAreFetchedOnceMore) {
    // The first answer pairs the new manifest with the old signature, as a cache may; the second is
    // consistent.
    const std::string manifest = readAbsolute(wwwPath("version.json"));
    publish(manifest, now);
    // The stale signature covers the manifest plus a newline and is dated now - 1. It matches
    // neither the served bytes nor the accepted time.
    ASSERT_TRUE(writeWww("stale.minisig", signedAt(studio, manifest + "\n", now - 1)));
    // The first signature request is redirected to the stale file exactly once. The counts below
    // then show the manifest and the signature each fetched twice, and the stale file once.
    ASSERT_TRUE(server.addFault(R"({"path":"/version.json.minisig","redirect":"/stale.minisig","times":1})"));
    RunResult r = runUpdate();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(server.requestCount("/version.json"), 2);
    EXPECT_EQ(server.requestCount("/version.json.minisig"), 2);
    EXPECT_EQ(server.requestCount("/stale.minisig"), 1);
}

}  // namespace
}  // namespace veltrano::test
