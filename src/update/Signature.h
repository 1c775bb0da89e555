#pragma once
// Ed25519 signatures in the minisign file formats: public keys, .minisig files (the prehashed
// variant: the signed message is the BLAKE2b-512 digest of the file) with their signed trusted
// comment, and secret key files (plain or password-protected) for signing. Every failure says which
// check failed.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

using SignatureKeyId = std::array<uint8_t, 8>;
using SignaturePrehash = std::array<uint8_t, 64>;

struct SignaturePublicKey {
    SignatureKeyId keyId{};
    std::array<uint8_t, 32> key{};
};

struct SignatureFile {
    std::string untrustedComment;
    SignatureKeyId keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};

// What a successful check vouches for.
struct VerifiedSignature {
    SignatureKeyId keyId{};
    std::string trustedComment;
};

// A key id as minisign prints it: the 8 bytes read little-endian, in uppercase hex without leading
// zeros.
std::string keyIdText(const SignatureKeyId& id);

// A public key: its base64 line, or a whole public key file (comment line, then that line).
bool parsePublicKey(std::string_view text, SignaturePublicKey* out, std::string* problem);
// A .minisig file's text.
bool parseSignatureFile(std::string_view text, SignatureFile* out, std::string* problem);

// The digest a signature covers: of bytes, or of a file read in bounded pieces.
bool prehashBytes(std::string_view bytes, SignaturePrehash* out);
bool prehashFile(const std::string& path, SignaturePrehash* out, std::string* problem);

// Checks a signature of the file whose digest is given against the trusted keys: its key id must
// name one of them, the signature must match the digest and the global signature the trusted
// comment.
bool verifySignature(const SignaturePrehash& digest, const SignatureFile& signature,
                     const std::vector<SignaturePublicKey>& trusted, VerifiedSignature* out,
                     std::string* problem);

// The number after "timestamp:" in a trusted comment (at its start or after a tab); false when
// there is none or it does not fit.
bool trustedCommentTimestamp(std::string_view trustedComment, uint64_t* out);

// A secret key, wiped when it goes.
struct SignatureSecretKey {
    SignatureKeyId keyId{};
    std::array<uint8_t, 64> key{};
    SignatureSecretKey() = default;
    SignatureSecretKey(const SignatureSecretKey&) = delete;
    SignatureSecretKey& operator=(const SignatureSecretKey&) = delete;
    ~SignatureSecretKey();
};

// Whether a secret key file's text asks for a password; false also when it is no key file (loading
// then says why).
bool secretKeyNeedsPassword(std::string_view text);
// Loads a secret key file's text; password is used only for a protected key. A wrong password shows
// as a checksum mismatch.
bool loadSecretKey(std::string_view text, const std::string& password, SignatureSecretKey* out,
                   std::string* problem);

// The text of a .minisig file for the file whose digest is given.
bool signPrehash(const SignaturePrehash& digest, const SignatureSecretKey& key,
                 const std::string& trustedComment, const std::string& untrustedComment, std::string* out,
                 std::string* problem);

}  // namespace veltrano
