/*
 * Reads the update manifest JSON and decides what the launcher does with it. judgeManifest parses
 * the body, takes an optional clamped downloadThread and compares the offered version with the
 * installed one. When a replacement may be due, it checks that version's "games" entry through
 * readEntry and returns the result as a ManifestDecision. readGameEntry runs the same entry checks
 * for a given version on its own, and the remaining helpers check digest text, game directory
 * paths and plain file names.
 */
#include "update/Manifest.h"

#include <cctype>

#include "config/Json.h"

namespace veltrano {

namespace {

bool readSha256Hex(const rapidjson::Value& v, std::string* out) {
    // Accepts exactly 64 hex digits and stores them lowercased, so digests from different packers
    // compare as equal text.
    if (!v.IsString() || v.GetStringLength() != 64) return false;
    std::string text(v.GetString(), v.GetStringLength());
    for (char& c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    *out = std::move(text);
    return true;
}

// Keeps what d already holds, such as the parsed version and thread count, and sets only the
// action and the problem.
ManifestDecision failed(ManifestDecision d, std::string problem) {
    d.action = ManifestAction::Fail;
    d.problem = std::move(problem);
    return d;
}

// The archive's members of a "games" entry; the problem, or "" when they are usable.
std::string readEntry(const rapidjson::Value& game, ManifestDecision* d) {
    // Fills d as it goes, so after a later problem d may already hold the name, size and digest
    // read before it.
    auto name = game.FindMember("name");
    auto size = game.FindMember("size");
    auto md5 = game.FindMember("md5");
    if (name == game.MemberEnd() || !name->value.IsString()) return "\"name\" missing or not a string";
    if (size == game.MemberEnd() || !size->value.IsInt64()) return "\"size\" missing or not an integer";
    if (md5 == game.MemberEnd() || !md5->value.IsString()) return "\"md5\" missing or not a string";
    d->name.assign(name->value.GetString(), name->value.GetStringLength());
    d->size = size->value.GetInt64();
    d->md5.assign(md5->value.GetString(), md5->value.GetStringLength());
    if (!isPlainFileName(d->name)) return "\"name\" is not a plain file name";
    // A size of 0 or less is refused, but only after the name has been checked.
    if (d->size <= 0) return "\"size\" is not positive";
    // Optional members of newer packers; when present they must be usable, since a launcher that
    // checks them cannot fall back to the weaker digest.
    auto sha256 = game.FindMember("sha256");
    if (sha256 != game.MemberEnd() && !readSha256Hex(sha256->value, &d->sha256))
        return "\"sha256\" is not 64 hexadecimal digits";
    auto index = game.FindMember("index");
    if (index != game.MemberEnd()) {
        const auto& v = index->value;
        auto member = [&v](const char* key) {
            // A non-object "index" yields no members, so it fails with the same message as one
            // with members missing.
            auto it = v.IsObject() ? v.FindMember(key) : v.MemberEnd();
            return it != v.MemberEnd() ? &it->value : nullptr;
        };
        const rapidjson::Value* iname = member("name");
        const rapidjson::Value* isize = member("size");
        const rapidjson::Value* isha = member("sha256");
        if (!iname || !iname->IsString() || !isize || !isize->IsInt64() || isize->GetInt64() <= 0 || !isha ||
            !readSha256Hex(*isha, &d->indexSha256))
            return "\"index\" needs a \"name\", a positive \"size\" and a \"sha256\"";
        d->indexName.assign(iname->GetString(), iname->GetStringLength());
        d->indexSize = isize->GetInt64();
        // The index file needs a name distinct from the archive's.
        if (!isPlainFileName(d->indexName) || d->indexName == d->name)
            return "the index's \"name\" is not a plain file name of its own";
    }
    return "";
}

}  // namespace

ManifestDecision judgeManifest(const std::string& body, const std::string& curVer, bool noLocalVersion) {
    ManifestDecision d;
    rapidjson::Document doc;
    if (!parseJson(body, &doc) || !doc.IsObject()) {
        // An unparsable body asks for a retry, unlike the content checks below, which fail.
        d.action = ManifestAction::Retry;
        d.problem = "not a JSON object";
        return d;
    }

    auto threads = doc.FindMember("downloadThread");
    if (threads != doc.MemberEnd()) {
        const auto& v = threads->value;
        // A value above INT64_MAX is read as INT64_MAX and so clamps to kMaxDownloadThreads, and a
        // value below kMinDownloadThreads becomes kMinDownloadThreads; a clamp is noted in problem
        // but does not fail the manifest.
        if (v.IsInt64() || v.IsUint64()) {
            int64_t n = v.IsInt64() ? v.GetInt64() : INT64_MAX;
            int32_t clamped = static_cast<int32_t>(n < kMinDownloadThreads   ? kMinDownloadThreads
                                                   : n > kMaxDownloadThreads ? kMaxDownloadThreads
                                                                             : n);
            d.hasDownloadThread = true;
            d.downloadThread = clamped;
            if (clamped != n) d.problem = "downloadThread clamped to " + std::to_string(clamped);
        } else {
            // A non-integer value is ignored, and hasDownloadThread stays false.
            d.problem = "downloadThread is not an integer, ignored";
        }
    }

    auto version = doc.FindMember("version");
    // A failure from here on overwrites any downloadThread note in problem.
    if (version == doc.MemberEnd()) return failed(d, "no \"version\"");
    if (!version->value.IsString()) return failed(d, "\"version\" is not a string");
    d.svrVer.assign(version->value.GetString(), version->value.GetStringLength());
    d.hasSvrVer = true;

    // Without a version file the game is missing, whatever the offered version is called; the
    // text the missing file reads as may well be the first release's.
    if (d.svrVer == curVer && !noLocalVersion) {
        d.action = ManifestAction::Finish;
        return d;
    }

    auto games = doc.FindMember("games");
    if (games == doc.MemberEnd() || !games->value.IsObject()) return failed(d, "no \"games\" object");
    auto entry = games->value.FindMember(
        rapidjson::Value(d.svrVer.data(), static_cast<rapidjson::SizeType>(d.svrVer.size())));
    if (entry == games->value.MemberEnd()) return failed(d, "no \"games\" entry for version " + d.svrVer);
    const auto& game = entry->value;
    if (!game.IsObject()) return failed(d, "the \"games\" entry is not an object");
    auto force = game.FindMember("force");
    const bool forced = force != game.MemberEnd() && force->value.IsTrue();
    // An installed game that is not to be replaced keeps running whatever the entry holds.
    auto keepInstalled = [&](ManifestDecision kept, std::string problem) {
        // Without a local version, or when the entry is forced, a bad entry fails; otherwise it
        // only leaves its problem as a note beside Finish.
        if (noLocalVersion || forced) return failed(std::move(kept), std::move(problem));
        kept.action = ManifestAction::Finish;
        kept.problem = std::move(problem);
        return kept;
    };

    if (std::string problem = readEntry(game, &d); !problem.empty()) return keepInstalled(d, problem);
    // A valid entry leads to a download only when the game is missing or the entry is forced;
    // otherwise the installed game keeps running even though the versions differ.
    d.action = (noLocalVersion || forced) ? ManifestAction::Download : ManifestAction::Finish;
    return d;
}

// Unlike judgeManifest, every structural failure reports the same missing-entry text, and no
// version comparison or decision is made: only the entry's fields and the problem are filled.
bool readGameEntry(const std::string& body, const std::string& version, ManifestDecision* out) {
    rapidjson::Document doc;
    if (!parseJson(body, &doc) || !doc.IsObject()) {
        out->problem = "not a JSON object";
        return false;
    }
    const std::string missing = "no \"games\" entry for version " + version;
    auto games = doc.FindMember("games");
    if (games == doc.MemberEnd() || !games->value.IsObject()) {
        out->problem = missing;
        return false;
    }
    auto entry = games->value.FindMember(
        rapidjson::Value(version.data(), static_cast<rapidjson::SizeType>(version.size())));
    if (entry == games->value.MemberEnd() || !entry->value.IsObject()) {
        out->problem = missing;
        return false;
    }
    out->problem = readEntry(entry->value, out);
    return out->problem.empty();
}

bool sameDigest(const std::string& a, const std::string& b) {
    // An empty digest never matches, not even another empty one; letters compare without case, so
    // "AB" equals "ab".
    if (a.empty() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool isDedicatedGameDir(const std::string& gameDir, std::string* why) {
    auto refuse = [why](const char* text) {
        if (why != nullptr) *why = text;
        return false;
    };
    if (gameDir.empty()) return refuse("it is empty");
    if (gameDir.find('\0') != std::string::npos) return refuse("it holds a NUL byte");
    // Backslash counts as a separator too, so Windows-style absolute and drive-letter paths are
    // refused on every platform.
    if (gameDir[0] == '/' || gameDir[0] == '\\') return refuse("it is absolute");
    if (gameDir.size() >= 2 && gameDir[1] == ':' && std::isalpha(static_cast<unsigned char>(gameDir[0])))
        return refuse("it starts with a drive letter");
    bool named = false;
    size_t start = 0;
    // Runs up to start == size to see the last segment even when the text ends in a separator.
    // Example: "./games/x/" has the segments ".", "games", "x" and "", so it is named, while "./"
    // and "." are not.
    while (start <= gameDir.size()) {
        size_t end = gameDir.find_first_of("/\\", start);
        if (end == std::string::npos) end = gameDir.size();
        std::string segment = gameDir.substr(start, end - start);
        if (segment == "..") return refuse("it has a \"..\" segment");
        if (!segment.empty() && segment != ".") named = true;
        start = end + 1;
    }
    if (!named) return refuse("it names the launcher directory itself");
    return true;
}

bool isPlainFileName(const std::string& name) {
    // The set is built with an explicit length of 3 so that the NUL byte is part of it; built from
    // the literal alone, the NUL would end the string.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace veltrano
