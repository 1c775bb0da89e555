// The signature files' parsers on hostile text: public keys, .minisig files and secret keys without a
// password (a sealed key's derivation cost is the file's to choose, so it is not run here). Never a
// crash, every refusal has its reason, and what parses is checked against a key without crashing.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "update/Signature.h"

using namespace veltrano;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string problem;

    SignaturePublicKey key;
    if (parsePublicKey(text, &key, &problem))
        fuzz::require(!keyIdText(key.keyId).empty() && keyIdText(key.keyId).size() <= 16,
                      "a key id of the wrong length");
    else
        fuzz::require(!problem.empty(), "a public key refused without a reason");

    SignatureFile sig;
    problem.clear();
    if (parseSignatureFile(text, &sig, &problem)) {
        fuzz::require(sig.trustedComment.find('\n') == std::string::npos,
                      "a trusted comment with a line break");
        SignaturePrehash digest;
        fuzz::require(prehashBytes(text, &digest), "hashing failed");
        // Under its own key id the check runs to the signature itself.
        SignaturePublicKey sameId = key;
        sameId.keyId = sig.keyId;
        VerifiedSignature verified;
        uint64_t timestamp;
        if (verifySignature(digest, sig, {sameId}, &verified, &problem))
            trustedCommentTimestamp(verified.trustedComment, &timestamp);
        else
            fuzz::require(!problem.empty(), "a failed check without a reason");
    } else {
        fuzz::require(!problem.empty(), "a signature file refused without a reason");
    }

    if (!secretKeyNeedsPassword(text)) {
        SignatureSecretKey secret;
        problem.clear();
        if (!loadSecretKey(text, "", &secret, &problem))
            fuzz::require(!problem.empty(), "a secret key refused without a reason");
    }
    return 0;
}
