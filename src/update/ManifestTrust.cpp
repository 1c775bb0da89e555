/*
 * Decides whether a served manifest is believed, and keeps the signing time used against replay.
 * judgeManifestSignature runs its checks in a fixed order: parse the keys, parse the signature
 * file, prehash the manifest bytes, verify against every usable key, read the trusted comment's
 * timestamp, then compare it with the newest accepted time. It stops at the first failure and puts
 * the reason in problem. readNewestManifestTime and writeNewestManifestTime share one small text
 * file, which holds the time as decimal digits and a newline, the form the reader accepts.
 */
#include "update/ManifestTrust.h"

#include <cerrno>
#include <cstdlib>

#include "platform/FileUtils.h"
#include "update/Signature.h"

namespace veltrano {

ManifestTrust judgeManifestSignature(std::string_view manifest, std::string_view signatureText,
                                     const std::vector<std::string>& keyTexts,
                                     std::optional<uint64_t> newestAccepted) {
    ManifestTrust result;
    std::vector<SignaturePublicKey> keys;
    std::string keyProblem;
    // Unusable key texts are skipped. Only the first one's reason is kept, and it is reported only
    // when no key at all parses.
    for (const std::string& text : keyTexts) {
        SignaturePublicKey key;
        std::string why;
        if (parsePublicKey(text, &key, &why))
            keys.push_back(key);
        else if (keyProblem.empty())
            keyProblem = why;
    }
    if (keys.empty()) {
        result.problem =
            "update_public_key holds no usable key" + (keyProblem.empty() ? "" : ": " + keyProblem);
        return result;
    }
    SignatureFile signature;
    std::string why;
    if (!parseSignatureFile(signatureText, &signature, &why)) {
        result.problem = "the manifest's signature cannot be read: " + why;
        return result;
    }
    // The signature is checked over a prehash of the exact served bytes, not over anything parsed
    // from them.
    SignaturePrehash digest{};
    if (!prehashBytes(manifest, &digest)) {
        result.problem = "the manifest's digest could not be computed";
        return result;
    }
    VerifiedSignature verified;
    if (!verifySignature(digest, signature, keys, &verified, &why)) {
        result.problem = "the manifest's signature does not verify: " + why;
        return result;
    }
    uint64_t timestamp = 0;
    if (!trustedCommentTimestamp(verified.trustedComment, &timestamp)) {
        result.problem =
            "the signature's trusted comment carries no timestamp, so a replayed manifest could not be told";
        return result;
    }
    // Equal times pass, so the same manifest served again is taken: with 100 accepted, one signed
    // at 100 passes and one signed at 99 is refused.
    if (newestAccepted && timestamp < *newestAccepted) {
        result.problem = "the manifest was signed at " + std::to_string(timestamp) +
                         ", before the newest one accepted (" + std::to_string(*newestAccepted) +
                         "): an older manifest replayed";
        return result;
    }
    result.accepted = true;
    result.timestamp = timestamp;
    return result;
}

std::optional<uint64_t> readNewestManifestTime(const std::string& path, std::string* problem) {
    FileUtils* files = FileUtils::instance();
    // A missing file, or no file layer, reads as no earlier manifest, so any signing time passes;
    // problem is left untouched.
    if (files == nullptr || !files->fileExists(path)) return std::nullopt;
    const std::string text = files->readText(path);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // The first-digit check refuses leading spaces and signs that strtoull would accept ("-1"
    // would wrap to a huge time). After the digits only the end or a newline may follow, so "12\n"
    // reads 12 but "12 x" does not.
    if (text.empty() || text[0] < '0' || text[0] > '9' || errno == ERANGE || (*end != '\0' && *end != '\n')) {
        if (problem != nullptr) *problem = path + " does not hold a signing time";
        return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}

bool writeNewestManifestTime(const std::string& path, uint64_t timestamp) {
    FileUtils* files = FileUtils::instance();
    if (files == nullptr) return false;
    // A torn file would read as no time at all: write beside it, then rename over it.
    const std::string temporary = path + ".new";
    // The rename runs only after the temporary file was written; false if either step fails.
    return files->writeText(std::to_string(timestamp) + "\n", temporary) &&
           files->renameFile(temporary, path);
}

}  // namespace veltrano
