#pragma once
// The version manifest served by the update server, and the decisions taken from it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrano {

// What one manifest body leads to.
enum class ManifestAction {
    Finish,    // nothing to download: a local version exists and equals the offered one, or it differs
               // and the update is not forced
    Download,  // download the entry's archive
    Retry,     // not JSON or not an object: counts as a failed attempt
    Fail,      // unusable manifest: ends the run with VerFileFailed
};

struct ManifestDecision {
    ManifestAction action = ManifestAction::Fail;
    std::string svrVer;
    bool hasSvrVer = false;  // svrVer was read and may be logged and stored
    std::string name;
    int64_t size = 0;
    std::string md5;
    std::string sha256;  // lowercase hex, or empty when the entry names none
    // The release index beside the archive, when the entry names one.
    std::string indexName;
    int64_t indexSize = 0;
    std::string indexSha256;
    bool hasDownloadThread = false;
    int32_t downloadThread = 0;  // already clamped to 1..64
    std::string problem;         // why Fail or Retry, or a note about a clamped value
};

// Far more than any manifest holds; a server sending more is not believed, nor kept in memory.
constexpr size_t kMaxManifestBytes = size_t(4) << 20;

constexpr int32_t kMinDownloadThreads = 1;
constexpr int32_t kMaxDownloadThreads = 64;

// Judges a manifest body against the installed version. Versions compare byte for byte; only
// the JSON literal true forces an update. Without a local version file (noLocalVersion) the offered
// archive is always downloaded, even when curVer, the text a missing file reads as, equals it.
ManifestDecision judgeManifest(const std::string& body, const std::string& curVer, bool noLocalVersion);

// The archive named by the "games" entry of a version, whatever version the manifest offers: for a
// repair of the installed game. False with out->problem when it is missing or unusable.
bool readGameEntry(const std::string& body, const std::string& version, ManifestDecision* out);

// Digests compare without regard to letter case; an empty digest never matches.
bool sameDigest(const std::string& a, const std::string& b);

// "game_dir" must name a sub-directory of the launcher directory: not empty, not absolute, no
// drive letter, no ".." segment, and not the launcher directory itself ("." or "./."). On
// failure *why says what is wrong.
bool isDedicatedGameDir(const std::string& gameDir, std::string* why);

// An archive name from the manifest becomes a file name in the writable directory.
bool isPlainFileName(const std::string& name);

}  // namespace veltrano
