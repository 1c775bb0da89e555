/*
 * Tests parsing of public and secret key files, signing a prehash with a trusted comment, and
 * verifying a signature file against a list of trusted keys. The helpers chain the calls in the
 * order the code needs: load the key, prehash, then sign, or parse, prehash, then verify. Each
 * test feeds them altered signatures, keys or comments and matches a refusal by the start of its
 * reason.
 */
#include "update/Signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SigningKeys.h"

using namespace veltrano;
using veltrano::test::makeSigningKeys;
using veltrano::test::SigningKeys;

namespace {

const std::string kManifest = R"({"version":"1.0.8","games":{}})";
// Tab-separated fields; the success rows expect this exact text back from verification.
const std::string kComment = "timestamp:1797000000\tfile:version.json";

// EXPECT rather than ASSERT: a key that fails to parse comes back default-built, and the test goes
// on to fail later.
SignaturePublicKey publicKeyOf(const SigningKeys& keys) {
    SignaturePublicKey k;
    std::string problem;
    EXPECT_TRUE(parsePublicKey(keys.publicKeyFile, &k, &problem)) << problem;
    return k;
}

// Loads the secret key, hashes the bytes, then signs the hash with the given trusted comment,
// giving the four-line text the tests cut apart.
std::string sign(const std::string& bytes, const SigningKeys& keys, const std::string& password = "",
                 const std::string& trusted = kComment) {
    SignatureSecretKey key;
    std::string problem, text;
    EXPECT_TRUE(loadSecretKey(keys.secretKeyFile, password, &key, &problem)) << problem;
    SignaturePrehash digest;
    EXPECT_TRUE(prehashBytes(bytes, &digest));
    EXPECT_TRUE(signPrehash(digest, key, trusted, "test", &text, &problem)) << problem;
    return text;
}

// Parses and checks: empty on success, else the reason.
std::string check(const std::string& bytes, const std::string& signatureText,
                  const std::vector<SignaturePublicKey>& trusted, VerifiedSignature* verified = nullptr) {
    // Failures are told apart by prefix: "parse: " for the file, "hash" for hashing,
    // verifySignature's own text otherwise; verified is written only on success.
    SignatureFile sig;
    std::string problem;
    if (!parseSignatureFile(signatureText, &sig, &problem)) return "parse: " + problem;
    SignaturePrehash digest;
    if (!prehashBytes(bytes, &digest)) return "hash";
    VerifiedSignature v;
    if (!verifySignature(digest, sig, trusted, &v, &problem)) return problem;
    if (verified) *verified = v;
    return "";
}

// A trailing break yields no empty last element: "a\nb\n" and "a\nb" both give {"a", "b"}.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Every line gets '\n', the last included, so joined(linesOf(t)) returns t only when t ended in a
// break.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(Signature, VerifyAcceptsOnlyTheSignedFileFromATrustedKey) {
    const SigningKeys a = makeSigningKeys(), b = makeSigningKeys();
    const SignaturePublicKey keyA = publicKeyOf(a), keyB = publicKeyOf(b);
    // B's key under A's id: the id lookup succeeds, so only the signature check can refuse it.
    SignaturePublicKey bUnderAsId = keyB;
    bUnderAsId.keyId = keyA.keyId;
    const std::string good = sign(kManifest, a);
    std::vector<std::string> l = linesOf(good);
    ASSERT_EQ(l.size(), 4u);
    // Different bytes and a different trusted comment, so other[2] and other[3] are a valid pair
    // that belongs to another signature.
    const std::vector<std::string> other = linesOf(sign(kManifest + " ", a, "", "timestamp:1"));
    // The lines are the untrusted comment, the signature, the trusted comment and the global
    // signature; this changes only the trusted comment's text.
    const std::string otherComment = joined({l[0], l[1], "trusted comment: timestamp:1797000001", l[3]});
    // A comment and its global signature moved over from another signature by the same key.
    const std::string mixed = joined({l[0], l[1], other[2], other[3]});
    // Only the untrusted comment differs, and its success row shows that the signature does not
    // cover it.
    const std::string otherUntrusted = joined({"untrusted comment: anything", l[1], l[2], l[3]});
    struct Row {
        const char* what;
        std::string bytes;
        std::string signature;
        std::vector<SignaturePublicKey> trusted;
        const char* reason;  // how the expected reason starts; "" for success
    } rows[] = {
        {"good", kManifest, good, {keyA}, ""},
        {"second key in the list", kManifest, good, {keyB, keyA}, ""},
        {"untrusted comment changed", kManifest, otherUntrusted, {keyA}, ""},
        {"manifest changed after signing",
         kManifest + " ",
         good,
         {keyA},
         "the signature does not match the file"},
        {"another key", kManifest, good, {keyB}, "signed with key "},
        {"another key under the same id",
         kManifest,
         good,
         {bUnderAsId},
         "the signature does not match the file"},
        {"trusted comment changed", kManifest, otherComment, {keyA}, "the trusted comment does not match"},
        {"comment of another signature", kManifest, mixed, {keyA}, "the trusted comment does not match"},
        {"no trusted keys", kManifest, good, {}, "signed with key "},
        {"no trusted comment line", kManifest, joined({l[0], l[1], "timestamp:1", l[3]}), {keyA}, "parse: "},
        {"legacy signature",
         kManifest,
         joined({l[0],
                 "RWSyfn6J1O/ttNLBf32uJDc09M3TqsPqVTnjlTSjT3KuNPWScyEgPCuuubBUEECSXn8oE8hVATA7YPQujQfLZYy1Tp/"
                 "beyZXcQ0=",
                 l[2], l[3]}),
         {keyA},
         "parse: the signature is of the legacy kind"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VerifiedSignature v;
        const std::string reason = check(row.bytes, row.signature, row.trusted, &v);
        // An empty reason means success, which must also report key A's id and the comment as
        // signed.
        if (*row.reason == '\0') {
            EXPECT_EQ(reason, "");
            EXPECT_EQ(v.keyId, keyA.keyId);
            EXPECT_EQ(v.trustedComment, kComment);
        } else {
            // rfind at position 0 matches only a prefix.
            EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << reason;
        }
    }
}

TEST(Signature, EveryTruncationIsRefused) {
    const SigningKeys a = makeSigningKeys();
    const std::string good = sign(kManifest, a);
    // Dropping only the final line break leaves the same signature.
    for (size_t n = 0; n + 1 < good.size(); ++n) {
        SCOPED_TRACE(n);
        // Lengths 0 through size - 2: every prefix short of the whole text must be refused.
        EXPECT_NE(check(kManifest, good.substr(0, n), {publicKeyOf(a)}), "");
    }
    EXPECT_EQ(check(kManifest, good.substr(0, good.size() - 1), {publicKeyOf(a)}), "");
}

TEST(Signature, PublicKeyTexts) {
    const SigningKeys a = makeSigningKeys();
    // The base64 key line alone, which parsePublicKey also accepts.
    const std::string line = linesOf(a.publicKeyFile)[1];
    // Dropping four characters or adding "AAAA" changes the decoded length by three bytes, so the
    // key must decode to exactly its size.
    struct Row {
        std::string text;
        bool ok;
    } rows[] = {
        {a.publicKeyFile, true},
        {line, true},
        {line + "\r\n", true},
        {line.substr(0, line.size() - 4), false},
        {line + "AAAA", false},
        {"untrusted comment: x\n" + line + "\n" + line + "\n", false},
        {line.substr(0, 1) + "X" + line.substr(2), false},  // another algorithm
        {line.substr(0, 10) + "*" + line.substr(11), false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        SignaturePublicKey k;
        std::string problem;
        EXPECT_EQ(parsePublicKey(row.text, &k, &problem), row.ok) << problem;
        if (!row.ok) {
            // Every refusal must say why.
            EXPECT_FALSE(problem.empty());
        }
    }
}

TEST(Signature, KeyIdsReadAsMinisignPrintsThem) {
    struct Row {
        SignatureKeyId id;
        const char* text;
    } rows[] = {
        {{0xa3, 0x23, 0xc0, 0x2b, 0xb9, 0x2e, 0xf2, 0x02}, "2F22EB92BC023A3"},
        {{0xbf, 0x80, 0x31, 0xa6, 0x39, 0xae, 0x7f, 0x28}, "287FAE39A63180BF"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
    };
    for (const Row& row : rows) EXPECT_EQ(keyIdText(row.id), row.text);
}

TEST(Signature, TimestampOfATrustedComment) {
    // The timestamp field may stand anywhere among tab-separated fields, but a space separates
    // nothing. The name must match the whole field key. Digits must fill the rest with no space
    // and fit 64 bits: 18446744073709551615 passes, one more fails.
    struct Row {
        const char* comment;
        bool found;
        uint64_t value;
    } rows[] = {
        {"timestamp:1797000000\tfile:version.json", true, 1797000000},
        {"file:version.json\ttimestamp:42", true, 42},
        {"timestamp:18446744073709551615", true, 18446744073709551615ull},
        {"timestamp:18446744073709551616", false, 0},
        {"timestamp:", false, 0},
        {"timestamp:12a", false, 0},
        {"timestamp: 12", false, 0},
        {"mytimestamp:12", false, 0},
        {"file:a timestamp:12", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.comment);
        uint64_t v = 0;
        EXPECT_EQ(trustedCommentTimestamp(row.comment, &v), row.found);
        if (row.found) {
            EXPECT_EQ(v, row.value);
        }
    }
}

TEST(Signature, SecretKeysPlainAndSealedWithAPassword) {
    const SigningKeys sealed = makeSigningKeys("correct horse");
    const SigningKeys plain = makeSigningKeys();
    const SigningKeys zeroChecksum = makeSigningKeys("", true);
    EXPECT_TRUE(secretKeyNeedsPassword(sealed.secretKeyFile));
    EXPECT_FALSE(secretKeyNeedsPassword(plain.secretKeyFile));

    // One byte of the secret key flipped, in base64 terms: the 90th decoded byte lies in the key.
    auto damaged = [](const std::string& file) {
        std::vector<std::string> l = linesOf(file);
        // Base64 turns 4 characters into 3 bytes, so character 120 starts decoded bytes 90 to 92.
        // Swapping 'A' and 'B' always changes it.
        l[1][120] = l[1][120] == 'A' ? 'B' : 'A';
        return joined(l);
    };
    // KDF limits far beyond anything minisign writes.
    auto greedy = [](const std::string& file) {
        std::vector<std::string> l = linesOf(file);
        // Characters 52 to 63 start at decoded byte 39; twelve '/' decode to nine bytes with every
        // bit set.
        l[1].replace(52, 12, "////////////");
        return joined(l);
    };
    // A wrong or missing password surfaces only as a checksum mismatch, and a plain key ignores
    // any password. With a zero checksum, damage is caught by comparing the key with its public
    // half. Limits past the maximum are refused rather than run.
    struct Row {
        const char* what;
        std::string file;
        std::string password;
        const char* reason;  // "" for success
    } rows[] = {
        {"sealed, right password", sealed.secretKeyFile, "correct horse", ""},
        {"sealed, wrong password", sealed.secretKeyFile, "correct horsf",
         "the secret key's checksum does not match"},
        {"sealed, no password", sealed.secretKeyFile, "", "the secret key's checksum does not match"},
        {"plain", plain.secretKeyFile, "ignored", ""},
        {"plain with a zero checksum", zeroChecksum.secretKeyFile, "", ""},
        {"plain, damaged", damaged(plain.secretKeyFile), "", "the secret key's checksum does not match"},
        {"zero checksum, damaged", damaged(zeroChecksum.secretKeyFile), "",
         "the secret key does not match its own public half"},
        {"sealed, greedy limits", greedy(sealed.secretKeyFile), "correct horse",
         "the secret key asks for more key derivation work"},
        {"public key given", plain.publicKeyFile, "", "the secret key is not"},
        {"cut short", plain.secretKeyFile.substr(0, plain.secretKeyFile.size() - 10), "",
         "the secret key is not"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SignatureSecretKey key;
        std::string problem;
        const bool ok = loadSecretKey(row.file, row.password, &key, &problem);
        if (*row.reason == '\0') {
            EXPECT_TRUE(ok) << problem;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(problem.rfind(row.reason, 0), 0u) << problem;
        }
    }
    // What the sealed key signs, its public key verifies.
    EXPECT_EQ(check(kManifest, sign(kManifest, sealed, "correct horse"), {publicKeyOf(sealed)}), "");
    // A key with a zero checksum still signs what its public key verifies.
    EXPECT_EQ(check(kManifest, sign(kManifest, zeroChecksum), {publicKeyOf(zeroChecksum)}), "");
}
