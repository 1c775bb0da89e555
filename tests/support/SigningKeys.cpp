/*
 * Makes throwaway Ed25519 key pairs with libsodium and writes each as a text file of an untrusted
 * comment line and one base64 line, then reads the public line back and signs bytes with the
 * secret file. makeSigningKeys lays out the binary key blobs byte by byte, optionally sealing the
 * secret part with an XOR stream derived by scrypt from the password. signedBy instead goes
 * through loadSecretKey, prehashBytes and signPrehash, so signing works only with keys made
 * without a password.
 */
#include "support/SigningKeys.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "update/Signature.h"

namespace veltrano::test {

namespace {

// sodium's encoded length counts the terminating NUL, so the string is cut back to its text: 42
// public-key bytes reserve 57 characters and keep 56.
std::string base64(const std::vector<uint8_t>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Appends v as eight bytes, least significant first.
void putLe64(std::vector<uint8_t>* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

SigningKeys makeSigningKeys(const std::string& password, bool zeroChecksum) {
    // An empty SigningKeys when libsodium cannot initialise.
    if (sodium_init() < 0) return {};
    uint8_t keyId[8], pk[32], sk[64], salt[32];
    randombytes_buf(keyId, sizeof keyId);
    randombytes_buf(salt, sizeof salt);
    crypto_sign_keypair(pk, sk);

    // Public blob: the two-byte tag, the key id, then the 32-byte public key, 42 bytes in all.
    std::vector<uint8_t> pub = {'E', 'd'};
    pub.insert(pub.end(), keyId, keyId + 8);
    pub.insert(pub.end(), pk, pk + 32);

    // key id, secret key, checksum: the part a password seals.
    std::vector<uint8_t> sealed(keyId, keyId + 8);
    sealed.insert(sealed.end(), sk, sk + 64);
    uint8_t checksum[32] = {};
    // The checksum hashes the tag and the 72 bytes of key id and secret key; it stays zero only
    // when zeroChecksum is set and there is no password.
    if (!zeroChecksum || !password.empty()) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, sizeof checksum);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
        crypto_generichash_update(&state, sealed.data(), sealed.size());
        crypto_generichash_final(&state, checksum, sizeof checksum);
    }
    sealed.insert(sealed.end(), checksum, checksum + 32);
    const uint64_t ops = password.empty() ? 0 : crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
    const uint64_t mem = password.empty() ? 0 : crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
    if (!password.empty()) {
        std::vector<uint8_t> stream(sealed.size());
        // scrypt derives as many bytes as sealed holds (8 + 64 + 32 = 104); XORing them in seals
        // the block, and the same XOR unseals it.
        if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                               salt, ops, mem) != 0)
            return {};
        for (size_t i = 0; i < sealed.size(); ++i) sealed[i] ^= stream[i];
    }
    // Secret blob: tag, then two zero bytes or Sc, then B2, the 32-byte salt, both costs as
    // little-endian 64-bit values and the 104 sealed bytes, 158 bytes in all.
    std::vector<uint8_t> sec = {'E', 'd'};
    if (password.empty()) {
        sec.insert(sec.end(), {0, 0});
    } else {
        sec.insert(sec.end(), {'S', 'c'});
    }
    sec.insert(sec.end(), {'B', '2'});
    sec.insert(sec.end(), salt, salt + 32);
    putLe64(&sec, ops);
    putLe64(&sec, mem);
    sec.insert(sec.end(), sealed.begin(), sealed.end());
    return {"untrusted comment: test public key\n" + base64(pub) + "\n",
            "untrusted comment: test secret key\n" + base64(sec) + "\n"};
}

std::string publicKeyLine(const SigningKeys& keys) {
    const size_t newline = keys.publicKeyFile.find('\n');
    // Drops the comment line before the first newline; with no newline the whole text is kept.
    std::string line = keys.publicKeyFile.substr(newline == std::string::npos ? 0 : newline + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string signedBy(const SigningKeys& keys, const std::string& bytes, const std::string& trustedComment) {
    SignatureSecretKey key;
    SignaturePrehash digest{};
    std::string problem, text;
    // The steps run in order and stop at the first failure; prehashBytes gives no reason, so a
    // failure there reports an empty problem, and text is returned as it stands.
    if (!loadSecretKey(keys.secretKeyFile, "", &key, &problem) || !prehashBytes(bytes, &digest) ||
        !signPrehash(digest, key, trustedComment, "signed by a test", &text, &problem))
        ADD_FAILURE() << "cannot sign: " << problem;
    return text;
}

}  // namespace veltrano::test
