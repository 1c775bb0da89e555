/*
 * Names the per-game files in a shared download folder after a 16-hex-digit prefix of the SHA-256
 * of the game folder's path. DownloadFolder keeps downloads.txt, one archive name per line in the
 * order recorded. record appends names, while keepOnly and makeRoom delete recorded archives and
 * their pieces by scanning the folder.
 */
#include "update/DownloadFolder.h"

#include "platform/Sha256.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "config/Log.h"
#include "platform/FileUtils.h"
#include "update/Manifest.h"

namespace veltrano {

namespace {

std::string gameId(const std::string& gameDir) {
    // The same spelling of a folder always gives the same id. Two spellings of the same folder
    // give different ids.
    return sha256HexOf(gameDir).substr(0, 16);
}

}  // namespace

std::string installedIndexName(const std::string& gameDir) {
    return "installed-" + gameId(gameDir) + ".index";
}

std::string manifestTimeName(const std::string& gameDir) {
    return "manifest-signed-at-" + gameId(gameDir) + ".txt";
}

std::string patchStoreName(const std::string& gameDir) {
    return "patch-" + gameId(gameDir) + ".chunks";
}

std::string patchRecordName(const std::string& gameDir) {
    return "patch-" + gameId(gameDir) + ".record";
}

namespace {

constexpr const char* kRecord = "downloads.txt";

// The pieces and leftovers of one archive's download: its name followed by ".".
bool isPieceOf(const std::string& file, const std::string& archive) {
    // "game.zip.part" is a piece of "game.zip". "game.zip." alone is not, because something must
    // follow the dot, and neither is "game.zipx".
    return file.size() > archive.size() + 1 && file.compare(0, archive.size(), archive) == 0 &&
           file[archive.size()] == '.';
}

}  // namespace

std::vector<std::string> DownloadFolder::recorded() const {
    FileUtils* fu = FileUtils::instance();
    std::vector<std::string> names;
    const std::string record = dir_ + kRecord;
    if (fu == nullptr || !fu->fileExists(record)) return names;
    std::istringstream text(fu->readText(record));
    for (std::string name; std::getline(text, name);) {
        if (isPlainFileName(name)) names.push_back(name);
    }
    return names;
}

void DownloadFolder::record(const std::string& name) const {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr) return;
    const std::string record = dir_ + kRecord;
    std::string listed = fu->fileExists(record) ? fu->readText(record) : std::string();
    // The leading newline lets the first line match, and whole lines are compared, so "a.zip" is
    // not found inside "b.a.zip". A name already listed leaves the file untouched.
    if (("\n" + listed).find("\n" + name + "\n") == std::string::npos)
        fu->writeText(listed + name + "\n", record);
}

void DownloadFolder::removeArchive(const std::string& name, const char* why) const {
    FileUtils* fu = FileUtils::instance();
    std::error_code ec;
    // Any error from the directory iterator ends the scan quietly. A removal is logged only when
    // it succeeds.
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if ((file == name || isPieceOf(file, name)) && fu->removeFile(dir_ + file))
            writeLog("removed the %s archive %s", why, file.c_str());
    }
}

void DownloadFolder::keepOnly(const std::string& keep) const {
    FileUtils* fu = FileUtils::instance();
    // Without a record, nothing is removed and no record is written.
    if (fu == nullptr || !fu->fileExists(dir_ + kRecord)) return;
    for (const std::string& name : recorded()) {
        if (name != keep) removeArchive(name, "earlier");
    }
    // The record is rewritten to hold keep alone, even if keep was never recorded.
    fu->writeText(keep + "\n", dir_ + kRecord);
}

bool DownloadFolder::makeRoom(const std::string& keep, uint64_t needed) const {
    FileUtils* fu = FileUtils::instance();
    uint64_t free = 0;
    // When the free space cannot be read, this reports success and removes nothing.
    if (fu == nullptr || !fu->freeSpace(dir_, &free)) return true;
    // Archives of versions no longer offered go first; the installed version's last: it would only
    // spare a download should the installed game need it again.
    const std::vector<std::string> names = recorded();
    // Walks from the last recorded name back to the first, stopping once enough is free. The free
    // space is read again after each removal.
    for (auto name = names.rbegin(); name != names.rend() && free < needed; ++name) {
        if (*name == keep) continue;
        removeArchive(*name, "unused");
        if (!fu->freeSpace(dir_, &free)) return true;
    }
    return free >= needed;
}

}  // namespace veltrano
