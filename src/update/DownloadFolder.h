#pragma once
// The launcher's download folder: which archives it downloaded there, and which of them may go.
// Only names this launcher recorded (and their pieces, "NAME.part", "NAME.plan", ...) are ever
// removed.

#include <cstdint>
#include <string>
#include <vector>

namespace veltrano {

// Files about one installed game kept in the download folder, which the launchers of several games
// may share (on Windows it is named after the product): each is named after the game folder
// (spelled as the update engine spells it), so that no game is judged by another's.
// The verified release index of the installed game, what a check or a repair compares it with.
std::string installedIndexName(const std::string& gameDir);
// The signing time of the newest manifest accepted for it.
std::string manifestTimeName(const std::string& gameDir);
// The bytes a patch of it fetched so far, and the record of which of them are in.
std::string patchStoreName(const std::string& gameDir);
std::string patchRecordName(const std::string& gameDir);

class DownloadFolder {
public:
    // dir ends in "/".
    explicit DownloadFolder(std::string dir) : dir_(std::move(dir)) {}

    // Notes that an archive of this name is downloaded here.
    void record(const std::string& name) const;
    // Removes every recorded archive but keep, with its pieces, and records keep alone.
    void keepOnly(const std::string& keep) const;
    // Removes recorded archives other than keep, the first recorded (the installed version's) last,
    // until needed bytes are free; whether they are (true when the free space cannot be told).
    bool makeRoom(const std::string& keep, uint64_t needed) const;

    // Recorded names, in the order recorded; names that are no plain file name are left out.
    std::vector<std::string> recorded() const;

private:
    void removeArchive(const std::string& name, const char* why) const;

    std::string dir_;
};

}  // namespace veltrano
