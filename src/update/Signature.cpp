/*
 * Reads, checks and writes minisign-style key and signature texts with libsodium. A file is
 * prehashed with BLAKE2b (crypto_generichash), and its Ed25519 signature covers that digest. A
 * second, global signature covers the signature bytes followed by the trusted comment, so that
 * comment cannot be changed on its own. verifySignature picks the trusted key by key id and checks
 * both signatures, and signPrehash writes the four-line layout parseSignatureFile reads.
 * loadSecretKey unseals a password-protected key with a scrypt-derived stream, then checks its
 * checksum and public half.
 */
#include "update/Signature.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/File.h"

namespace veltrano {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// These text size limits are checked before any parsing.
constexpr size_t kMaxSignatureFile = 16384;
constexpr size_t kMaxKeyFile = 4096;
// Far above what minisign writes (2^25 operations, 1 GiB), low enough that a hostile key file
// cannot make the derivation run for hours.
constexpr uint64_t kMaxOpsLimit = 1ull << 30;
constexpr uint64_t kMaxMemLimit = 4ull << 30;

bool fail(std::string* problem, const std::string& why) {
    if (problem) *problem = why;
    return false;
}

bool sodiumReady(std::string* problem) {
    // libsodium is initialised once, on first use, and its result is remembered for every later
    // call.
    static const bool ready = sodium_init() >= 0;
    return ready || fail(problem, "the signature library cannot start");
}

// Splits into lines (a trailing carriage return dropped); empty lines at the end do not count.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Strict base64 of exactly n bytes.
bool decodeBase64(std::string_view text, size_t n, std::vector<uint8_t>* out) {
    // The buffer leaves room for three bytes beyond n, and any decoded length other than n is
    // refused. No characters are ignored, and end must reach the text's end, so trailing
    // characters fail as well.
    out->assign(n + 3, 0);
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out->data(), out->size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != n)
        return false;
    out->resize(n);
    return true;
}

std::string encodeBase64(const uint8_t* data, size_t n) {
    // The encoded length counts the terminating NUL, which the resize below drops.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Reads 8 bytes as a little-endian number, the order in which key files store their limits and key
// ids.
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Shows the eight id bytes as one little-endian number in uppercase hex, without leading zeros.
// The 16 digits and the NUL fit the buffer.
std::string keyIdText(const SignatureKeyId& id) {
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(le64(id.data())));
    return text;
}

bool parsePublicKey(std::string_view text, SignaturePublicKey* out, std::string* problem) {
    if (text.size() > kMaxKeyFile) return fail(problem, "the public key text is too long");
    std::vector<std::string_view> ls = lines(text);
    // The untrusted comment line of a public key is optional.
    if (!ls.empty() && ls[0].substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) ls.erase(ls.begin());
    if (ls.size() != 1) return fail(problem, "a public key is one base64 line");
    std::vector<uint8_t> raw;
    // The 42 bytes are two algorithm bytes, the 8-byte key id, then the 32-byte Ed25519 public
    // key.
    if (!decodeBase64(ls[0], 42, &raw)) return fail(problem, "the public key is not 42 bytes of base64");
    if (raw[0] != 'E' || raw[1] != 'd') return fail(problem, "the public key is not an Ed25519 key");
    std::memcpy(out->keyId.data(), raw.data() + 2, 8);
    std::memcpy(out->key.data(), raw.data() + 10, 32);
    return true;
}

bool parseSignatureFile(std::string_view text, SignatureFile* out, std::string* problem) {
    if (text.size() > kMaxSignatureFile) return fail(problem, "the signature file is too long");
    std::vector<std::string_view> ls = lines(text);
    if (ls.size() != 4) return fail(problem, "a signature file has four lines");
    if (ls[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
        return fail(problem, "the signature file does not start with an untrusted comment");
    out->untrustedComment = std::string(ls[0].substr(kUntrustedPrefix.size()));
    std::vector<uint8_t> raw;
    // The 74 bytes are two algorithm bytes, the 8-byte key id, then the 64-byte signature.
    if (!decodeBase64(ls[1], 74, &raw)) return fail(problem, "the signature line is not 74 bytes of base64");
    // Only the prehashed kind is accepted; the legacy kind gets its own message so the two are
    // told apart.
    if (raw[0] == 'E' && raw[1] == 'd')
        return fail(problem, "the signature is of the legacy kind (not prehashed), which is not accepted");
    if (raw[0] != 'E' || raw[1] != 'D')
        return fail(problem, "the signature is not a prehashed Ed25519 signature");
    std::memcpy(out->keyId.data(), raw.data() + 2, 8);
    std::memcpy(out->signature.data(), raw.data() + 10, 64);
    if (ls[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
        return fail(problem, "the third line is not a trusted comment");
    out->trustedComment = std::string(ls[2].substr(kTrustedPrefix.size()));
    if (!decodeBase64(ls[3], 64, &raw))
        return fail(problem, "the global signature is not 64 bytes of base64");
    std::memcpy(out->globalSignature.data(), raw.data(), 64);
    return true;
}

bool prehashBytes(std::string_view bytes, SignaturePrehash* out) {
    if (!sodiumReady(nullptr)) return false;
    return crypto_generichash(out->data(), out->size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), nullptr, 0) == 0;
}

bool prehashFile(const std::string& path, SignaturePrehash* out, std::string* problem) {
    if (!sodiumReady(problem)) return false;
    FILE* f = openFile(path, "rb");
    if (!f) return fail(problem, "cannot open " + path + ": " + std::strerror(errno));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out->size());
    std::vector<unsigned char> buffer(1 << 20);
    size_t n;
    // The file is read in 1 MiB pieces. After the loop, ferror tells a read error apart from the
    // end of the file.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
        crypto_generichash_update(&state, buffer.data(), n);
    const bool error = std::ferror(f) != 0;
    std::fclose(f);
    if (error) return fail(problem, "cannot read " + path);
    crypto_generichash_final(&state, out->data(), out->size());
    return true;
}

bool verifySignature(const SignaturePrehash& digest, const SignatureFile& signature,
                     const std::vector<SignaturePublicKey>& trusted, VerifiedSignature* out,
                     std::string* problem) {
    if (!sodiumReady(problem)) return false;
    const SignaturePublicKey* key = nullptr;
    // When several trusted keys share the id, the last one listed is used.
    for (const SignaturePublicKey& k : trusted)
        if (k.keyId == signature.keyId) key = &k;
    if (key == nullptr)
        return fail(problem,
                    "signed with key " + keyIdText(signature.keyId) + ", which is not a trusted key");
    // First the signature over the file's digest is checked, then the global one over signature
    // and trusted comment; both must pass.
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                    key->key.data()) != 0)
        return fail(problem, "the signature does not match the file");
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trustedComment;
    if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key->key.data()) != 0)
        return fail(problem, "the trusted comment does not match its signature");
    // out is optional; without it, only the result is returned.
    if (out) {
        out->keyId = key->keyId;
        out->trustedComment = signature.trustedComment;
    }
    return true;
}

// Takes the first tab-separated field that starts with timestamp: and parses the rest as a decimal
// number. Fields "file:a" and "timestamp:42" separated by a tab give 42. A non-digit, an empty
// value or overflow gives false.
bool trustedCommentTimestamp(std::string_view comment, uint64_t* out) {
    constexpr std::string_view kKey = "timestamp:";
    for (size_t at = 0; at <= comment.size();) {
        const size_t end = std::min(comment.find('\t', at), comment.size());
        std::string_view field = comment.substr(at, end - at);
        if (field.substr(0, kKey.size()) == kKey) {
            field.remove_prefix(kKey.size());
            if (field.empty()) return false;
            uint64_t v = 0;
            for (char c : field) {
                if (c < '0' || c > '9') return false;
                const auto digit = static_cast<uint64_t>(c - '0');
                // Refuses a digit that would take v past UINT64_MAX.
                if (v > (UINT64_MAX - digit) / 10) return false;
                v = v * 10 + digit;
            }
            *out = v;
            return true;
        }
        // With no tab left, end is the comment's size, so this steps past it and ends the loop.
        at = end + 1;
    }
    return false;
}

// Clears the secret key bytes when the object is destroyed.
SignatureSecretKey::~SignatureSecretKey() {
    sodium_memzero(key.data(), key.size());
}

namespace {

// A secret key file's payload: algorithms, key derivation parameters, then the sealed key id, key
// and checksum.
constexpr size_t kSealedSize = 8 + 64 + 32;
// Signature, key derivation and checksum algorithms take two bytes each, then come the 32-byte
// salt, the 8-byte operations and memory limits, and the sealed part. That is 158 bytes in all,
// which fixes the offsets loadSecretKey reads.
constexpr size_t kSecretKeySize = 2 + 2 + 2 + 32 + 8 + 8 + kSealedSize;

bool secretKeyBytes(std::string_view text, std::vector<uint8_t>* raw, std::string* problem) {
    if (text.size() > kMaxKeyFile) return fail(problem, "the secret key file is too long");
    std::vector<std::string_view> ls = lines(text);
    if (ls.size() != 2 || ls[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
        return fail(problem, "a secret key file has a comment line and a key line");
    if (!decodeBase64(ls[1], kSecretKeySize, raw))
        return fail(problem, "the secret key is not " + std::to_string(kSecretKeySize) + " bytes of base64");
    if (std::memcmp(raw->data(), "Ed", 2) != 0) return fail(problem, "the secret key is not an Ed25519 key");
    if (std::memcmp(raw->data() + 4, "B2", 2) != 0)
        return fail(problem, "the secret key's checksum kind is unknown");
    // The derivation field is either the marker loadSecretKey derives a password stream for, or
    // two zero bytes for a key without password.
    if (std::memcmp(raw->data() + 2, "Sc", 2) != 0 && std::memcmp(raw->data() + 2, "\0\0", 2) != 0)
        return fail(problem, "the secret key's protection is unknown");
    return true;
}

}  // namespace

// Also false when the text is not a readable secret key.
bool secretKeyNeedsPassword(std::string_view text) {
    std::vector<uint8_t> raw;
    const bool needs = secretKeyBytes(text, &raw, nullptr) && std::memcmp(raw.data() + 2, "Sc", 2) == 0;
    sodium_memzero(raw.data(), raw.size());
    return needs;
}

bool loadSecretKey(std::string_view text, const std::string& password, SignatureSecretKey* out,
                   std::string* problem) {
    if (!sodiumReady(problem)) return false;
    std::vector<uint8_t> raw;
    // Wipes the decoded key bytes on every return, including the failure returns of
    // secretKeyBytes.
    struct Wipe {
        std::vector<uint8_t>& v;
        ~Wipe() { sodium_memzero(v.data(), v.size()); }
    } wipe{raw};
    if (!secretKeyBytes(text, &raw, problem)) return false;
    const uint8_t* salt = raw.data() + 6;
    const uint64_t opsLimit = le64(raw.data() + 38);
    const uint64_t memLimit = le64(raw.data() + 46);
    uint8_t* sealed = raw.data() + 54;
    if (std::memcmp(raw.data() + 2, "Sc", 2) == 0) {
        // memLimit is also bounded by SIZE_MAX, so the cast to size_t below keeps its value.
        if (opsLimit > kMaxOpsLimit || memLimit > kMaxMemLimit || memLimit > SIZE_MAX)
            return fail(problem, "the secret key asks for more key derivation work than is allowed");
        std::array<uint8_t, kSealedSize> stream;
        if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                               salt, opsLimit, static_cast<size_t>(memLimit)) != 0) {
            sodium_memzero(stream.data(), stream.size());
            return fail(problem, "the key could not be derived from the password (out of memory?)");
        }
        // The derived stream is XORed over the key id, key and checksum alike, which undoes the
        // seal.
        for (size_t i = 0; i < kSealedSize; ++i) sealed[i] ^= stream[i];
        sodium_memzero(stream.data(), stream.size());
    }
    const bool sealedWithPassword = std::memcmp(raw.data() + 2, "Sc", 2) == 0;
    std::array<uint8_t, 32> checksum;
    crypto_generichash_state state;
    // The checksum covers the two signature-algorithm bytes, then the key id and key (72 bytes).
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, raw.data(), 2);
    crypto_generichash_update(&state, sealed, 8 + 64);
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    // minisign leaves the checksum of a key without password zero.
    const bool noChecksum = !sealedWithPassword && sodium_is_zero(sealed + 72, checksum.size());
    if (!noChecksum && sodium_memcmp(checksum.data(), sealed + 72, checksum.size()) != 0)
        return fail(problem, sealedWithPassword
                                 ? "the secret key's checksum does not match (wrong password or damaged key)"
                                 : "the secret key's checksum does not match (damaged key)");
    // The key's second half is its public key: a damaged key is found here even without checksum.
    std::array<uint8_t, 32> publicKey;
    std::array<uint8_t, 64> rebuilt;
    // The first 32 bytes of the stored key are its seed, and the keypair rebuilt from that seed
    // must equal all 64 stored bytes.
    crypto_sign_seed_keypair(publicKey.data(), rebuilt.data(), sealed + 8);
    const bool consistent = sodium_memcmp(rebuilt.data(), sealed + 8, rebuilt.size()) == 0;
    sodium_memzero(rebuilt.data(), rebuilt.size());
    if (!consistent) return fail(problem, "the secret key does not match its own public half (damaged key)");
    std::memcpy(out->keyId.data(), sealed, 8);
    std::memcpy(out->key.data(), sealed + 8, 64);
    return true;
}

bool signPrehash(const SignaturePrehash& digest, const SignatureSecretKey& key,
                 const std::string& trustedComment, const std::string& untrustedComment, std::string* out,
                 std::string* problem) {
    if (!sodiumReady(problem)) return false;
    // A line break in either comment would break the four-line layout parseSignatureFile expects.
    if (trustedComment.find_first_of("\r\n") != std::string::npos ||
        untrustedComment.find_first_of("\r\n") != std::string::npos)
        return fail(problem, "a comment must be one line");
    // Uses the same 74-byte layout parseSignatureFile decodes, marked with the prehashed algorithm
    // bytes.
    std::array<uint8_t, 74> line;
    line[0] = 'E';
    line[1] = 'D';
    std::memcpy(line.data() + 2, key.keyId.data(), 8);
    if (crypto_sign_detached(line.data() + 10, nullptr, digest.data(), digest.size(), key.key.data()) != 0)
        return fail(problem, "signing failed");
    // The global signature covers the file signature followed by the trusted comment, as
    // verifySignature rebuilds it.
    std::string global(reinterpret_cast<const char*>(line.data() + 10), 64);
    global += trustedComment;
    std::array<uint8_t, 64> globalSignature;
    if (crypto_sign_detached(globalSignature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                             key.key.data()) != 0)
        return fail(problem, "signing failed");
    *out = std::string(kUntrustedPrefix) + untrustedComment + "\n" + encodeBase64(line.data(), line.size()) +
           "\n" + std::string(kTrustedPrefix) + trustedComment + "\n" +
           encodeBase64(globalSignature.data(), globalSignature.size()) + "\n";
    return true;
}

}  // namespace veltrano
