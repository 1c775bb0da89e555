// veltrano-pack's release files checked by the minisign program, and minisign's by our reader.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pack/Pack.h"
#include "platform/Sha256.h"
#include "support/SigningKeys.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"
#include "update/ReleaseIndex.h"
#include "update/Signature.h"

using namespace veltrano;
using veltrano::test::VeltranoTest;

namespace {

// Runs a shell command; its exit status, with standard output and error in *output.
int run(const std::string& command, std::string* output = nullptr) {
    std::string out;
    int rc = -1;
    // Error output is merged and input comes from /dev/null, so a command that would prompt reads
    // end of file instead of waiting.
    if (FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose gives a wait status, decoded below.
        rc = pclose(p);
    }
    if (output) *output = out;
    // -1 when the command did not exit normally, or when popen failed and rc stayed -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string quoted(const std::string& s) {
    // Wraps s in single quotes so the shell passes a path with spaces as one word.
    return "'" + s + "'";
}

}  // namespace

class SigningTool : public VeltranoTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.writeFile("game/bin/run.sh", "#!/bin/sh\necho hi\n"));
        ASSERT_TRUE(env.writeFile("game/data.bin", std::string(100000, 'd')));
        // A key pair of the minisign program, without a password.
        std::string out;
        // -G makes the key pair and -W leaves the secret key without a password, so signing never
        // prompts.
        ASSERT_EQ(
            run("minisign -G -W -p " + quoted(env.path("mini.pub")) + " -s " + quoted(env.path("mini.key")),
                &out),
            0)
            << out;
    }
    std::string pack(const std::string& extra, std::string* out) {
        // Runs the veltrano-pack binary from VELTRANO_PACK_PATH on the game folder into www with
        // any extra flags, and returns its exit status as text for comparing with "0".
        return std::to_string(run(std::string(VELTRANO_PACK_PATH) + " --game " + quoted(env.path("game")) +
                                      " --version 1.0.8 --out-dir " + quoted(env.path("www")) + " " + extra,
                                  out));
    }
};

TEST_F(SigningTool, MinisignSignaturesVerifyWithOurReader) {
    ASSERT_TRUE(env.writeFile("version.json", R"({"version":"1.0.8"})"));
    std::string out;
    // -t sets the trusted comment: a timestamp and the file name, separated by a tab.
    ASSERT_EQ(run("minisign -S -s " + quoted(env.path("mini.key")) + " -m " +
                      quoted(env.path("version.json")) + " -t 'timestamp:1797000000\tfile:version.json'",
                  &out),
              0)
        << out;
    SignaturePublicKey key;
    SignatureFile sig;
    SignaturePrehash digest;
    VerifiedSignature verified;
    std::string problem;
    ASSERT_TRUE(parsePublicKey(env.readFile("mini.pub"), &key, &problem)) << problem;
    ASSERT_TRUE(parseSignatureFile(env.readFile("version.json.minisig"), &sig, &problem)) << problem;
    ASSERT_TRUE(prehashFile(env.path("version.json"), &digest, &problem)) << problem;
    // Verification runs on the file's prehash, against a key list holding only this key.
    ASSERT_TRUE(verifySignature(digest, sig, {key}, &verified, &problem)) << problem;
    uint64_t timestamp = 0;
    EXPECT_TRUE(trustedCommentTimestamp(verified.trustedComment, &timestamp));
    // The timestamp is read back from the trusted comment exactly as minisign wrote it.
    EXPECT_EQ(timestamp, 1797000000u);
    // The key id minisign prints is the one we print.
    EXPECT_NE(env.readFile("mini.pub").find(keyIdText(key.keyId)), std::string::npos);
}

TEST_F(SigningTool, PackedReleaseVerifiesWithMinisignAndNamesItsIndex) {
    std::string out;
    // --sign writes a minisign signature beside www/version.json.
    ASSERT_EQ(pack("--sign " + quoted(env.path("mini.key")), &out), "0") << out;
    EXPECT_EQ(
        run("minisign -V -p " + quoted(env.path("mini.pub")) + " -m " + quoted(env.path("www/version.json")),
            &out),
        0)
        << out;
    // The trusted comment names the signed file.
    EXPECT_NE(out.find("file:version.json"), std::string::npos) << out;

    rapidjson::Document doc;
    doc.Parse(env.readFile("www/version.json").c_str());
    ASSERT_TRUE(doc.IsObject());
    const auto& game = doc["games"]["1.0.8"];
    // The manifest's sha256 for the game is that of the archive written beside it.
    EXPECT_STREQ(game["sha256"].GetString(), fileSha256(env.path("www/game-1.0.8.zip")).c_str());
    const auto& index = game["index"];
    EXPECT_STREQ(index["name"].GetString(), "game-1.0.8.zip.index");
    EXPECT_EQ(static_cast<size_t>(index["size"].GetInt64()), env.readFile("www/game-1.0.8.zip.index").size());
    EXPECT_STREQ(index["sha256"].GetString(), fileSha256(env.path("www/game-1.0.8.zip.index")).c_str());
    ReleaseIndex read, built;
    std::string problem;
    ASSERT_TRUE(readReleaseIndexFile(env.path("www/game-1.0.8.zip.index"), &read, &problem)) << problem;
    ASSERT_TRUE(buildReleaseIndex(env.path("www/game-1.0.8.zip"), &built, &problem)) << problem;
    // The index written by the pack equals one rebuilt from the archive alone.
    EXPECT_EQ(read, built);
}

TEST_F(SigningTool, PasswordProtectedKeys) {
    // A key pair whose secret key is sealed with the password s3cret.
    const veltrano::test::SigningKeys keys = veltrano::test::makeSigningKeys("s3cret");
    ASSERT_TRUE(env.writeFile("sealed.key", keys.secretKeyFile));
    ASSERT_TRUE(env.writeFile("sealed.pub", keys.publicKeyFile));
    std::string out;
    // Packs without signing first, so only the manifest is signed below.
    ASSERT_EQ(pack("", &out), "0") << out;
    const std::string manifest = env.readFile("www/version.json");
    const std::string sign = std::string(VELTRANO_PACK_PATH) + " --sign " + quoted(env.path("sealed.key")) +
                             " --manifest " + quoted(env.path("www/version.json"));

    // No password and no terminal to ask on (the tests run without one).
    veltrano::test::unsetEnv("VELTRANO_SIGN_PASSWORD");
    // setsid leaves the command without a controlling terminal, so it cannot ask and exits with 2.
    EXPECT_EQ(run("setsid " + sign, &out), 2) << out;
    EXPECT_NE(out.find("needs a password"), std::string::npos) << out;
    veltrano::test::setEnv("VELTRANO_SIGN_PASSWORD", "wrong");
    // A wrong password fails the key's checksum, and no signature file is written.
    EXPECT_EQ(run(sign, &out), 2);
    EXPECT_NE(out.find("checksum does not match"), std::string::npos) << out;
    EXPECT_FALSE(env.exists("www/version.json.minisig"));

    veltrano::test::setEnv("VELTRANO_SIGN_PASSWORD", "s3cret");
    // The right password signs; it is unset afterwards so later tests do not see it.
    EXPECT_EQ(run(sign, &out), 0) << out;
    veltrano::test::unsetEnv("VELTRANO_SIGN_PASSWORD");
    // Signing leaves the manifest itself byte for byte unchanged.
    EXPECT_EQ(env.readFile("www/version.json"), manifest);
    EXPECT_EQ(run("minisign -V -p " + quoted(env.path("sealed.pub")) + " -m " +
                      quoted(env.path("www/version.json")),
                  &out),
              0)
        << out;
}

TEST_F(SigningTool, IndexOnlyForAnArchiveOfAnotherTool) {
    std::string out;
    // An archive made by the zip program, not by veltrano-pack.
    ASSERT_EQ(
        run("cd " + quoted(env.path("game")) + " && zip -qr " + quoted(env.path("other.zip")) + " .", &out),
        0)
        << out;
    ASSERT_EQ(run(std::string(VELTRANO_PACK_PATH) + " --index-only " + quoted(env.path("other.zip")), &out),
              0)
        << out;
    // --index-only prints the sha256 of the index it writes.
    EXPECT_NE(out.find(fileSha256(env.path("other.zip.index"))), std::string::npos) << out;
    ReleaseIndex index;
    std::string problem;
    ASSERT_TRUE(readReleaseIndexFile(env.path("other.zip.index"), &index, &problem)) << problem;
    // The index describes the whole foreign archive.
    EXPECT_EQ(index.archiveSize, env.readFile("other.zip").size());

    ASSERT_TRUE(env.writeFile("broken.zip", "not an archive"));
    // A file that is not an archive exits with 2 and leaves no index behind.
    EXPECT_EQ(run(std::string(VELTRANO_PACK_PATH) + " --index-only " + quoted(env.path("broken.zip")), &out),
              2);
    EXPECT_FALSE(env.exists("broken.zip.index"));
}
