#pragma once
// Whether a version manifest may be believed when the launcher carries the studio's public keys: a
// valid signature by one of them over the exact bytes served, and a signing time no older than the
// newest manifest this launcher accepted before (an old signed manifest replayed by a mirror must
// not take the game back).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

struct ManifestTrust {
    bool accepted = false;
    uint64_t timestamp = 0;  // the trusted comment's signing time, once accepted
    std::string problem;     // which check failed, for the log
};

// keyTexts: the launcher's configured keys (base64 lines); texts that are no key are named in the
// problem only when no key is usable at all. newestAccepted: the signing time of the newest manifest
// taken before, if any.
ManifestTrust judgeManifestSignature(std::string_view manifest, std::string_view signatureText,
                                     const std::vector<std::string>& keyTexts,
                                     std::optional<uint64_t> newestAccepted);

// The signing time of the newest accepted manifest, kept in a small file of the download folder.
// Missing or unreadable reads as none (and says why in *problem when unreadable).
std::optional<uint64_t> readNewestManifestTime(const std::string& path, std::string* problem);
bool writeNewestManifestTime(const std::string& path, uint64_t timestamp);

}  // namespace veltrano
