// bench_patch OLD_DIR NEW_DIR WORK_DIR [KIB...]: packs both game folders into WORK_DIR with each
// average chunk size given (default 0 64 128 256; 0 is one chunk per file) and prints what the
// patch planner would fetch to go from the first to the second.
// bench_patch --indexes OLD_INDEX NEW_INDEX: the same for two archives packed already, from their
// release indexes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pack/Pack.h"
#include "update/PatchPlan.h"
#include "update/ReleaseIndex.h"

namespace {

// Packs dir into archive with the given average chunk size and hands back the release index the
// packer built; on failure it prints the packer's error, returns false and leaves *index
// untouched.
bool pack(const std::string& dir, const std::string& archive, uint32_t kib, veltrano::ReleaseIndex* index) {
    veltrano::PackOptions options;
    options.gameDir = dir;
    // The version is the folder's last path component, e.g. /games/1.4 gives "1.4"; a path ending
    // in a slash has an empty last component and so an empty version.
    options.version = std::filesystem::path(dir).filename().string();
    options.archivePath = archive;
    // KiB to bytes: 64 becomes 65536, and 0 stays 0, the one-chunk-per-file setting.
    options.chunks.averageSize = kib << 10;
    veltrano::PackResult result;
    std::string error;
    if (!veltrano::packGame(options, &result, &error)) {
        std::fprintf(stderr, "bench_patch: %s\n", error.c_str());
        return false;
    }
    *index = std::move(result.index);
    return true;
}

void printHeader() {
    std::printf("%-9s %13s %9s %9s %9s %8s %8s %13s %7s %s\n", "chunk KiB", "new archive", "chunks",
                "unchanged", "rebuilt", "fetched", "ranges", "fetch bytes", "share", "full");
}

void printPlan(const std::string& chunkKib, const veltrano::ReleaseIndex& before,
               const veltrano::ReleaseIndex& after) {
    const veltrano::PatchPlan plan = veltrano::planPatch(before, after);
    // chunks totals the new release's chunks over all its entries; kinds counts the planned files
    // by the integer value of their kind, printed as the unchanged, rebuilt and fetched columns in
    // that order.
    size_t chunks = 0, kinds[3] = {0, 0, 0};
    for (const veltrano::ReleaseEntry& e : after.entries) chunks += e.chunks.size();
    for (const veltrano::PatchFile& f : plan.files) ++kinds[static_cast<int>(f.kind)];
    // The share column is the fetched bytes as a percentage of the new archive, e.g. 3 MB to fetch
    // from a 120 MB archive prints 2.50%.
    std::printf("%-9s %13llu %9zu %9zu %9zu %8zu %8zu %13llu %6.2f%% %s\n", chunkKib.c_str(),
                static_cast<unsigned long long>(after.archiveSize), chunks, kinds[0], kinds[1], kinds[2],
                plan.ranges.size(), static_cast<unsigned long long>(plan.fetchBytes),
                100.0 * static_cast<double>(plan.fetchBytes) / static_cast<double>(after.archiveSize),
                plan.fullDownload ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    // Only exactly two paths after --indexes select index mode; any other count falls through to
    // the folder mode below, which takes "--indexes" as OLD_DIR.
    if (argc == 4 && std::string(argv[1]) == "--indexes") {
        veltrano::ReleaseIndex before, after;
        std::string problem;
        // Both files are read in turn into their index; the first one that fails stops the run
        // with status 2 and names its path.
        for (auto [path, index] : {std::pair{argv[2], &before}, std::pair{argv[3], &after}}) {
            if (!veltrano::readReleaseIndexFile(path, index, &problem)) {
                std::fprintf(stderr, "bench_patch: %s: %s\n", path, problem.c_str());
                return 2;
            }
        }
        printHeader();
        printPlan("as packed", before, after);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: bench_patch OLD_DIR NEW_DIR WORK_DIR [KIB...]\n"
                     "       bench_patch --indexes OLD_INDEX NEW_INDEX\n");
        return 1;
    }
    std::vector<uint32_t> sizes;
    // Sizes come from the fourth argument on; text that is not a number parses as 0, the
    // one-chunk-per-file size.
    for (int i = 4; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    if (sizes.empty()) sizes = {0, 64, 128, 256};
    const std::filesystem::path work = argv[3];
    printHeader();
    for (uint32_t kib : sizes) {
        veltrano::ReleaseIndex before, after;
        // Each size repacks both folders into the same two archive names, overwriting the previous
        // round; a failed pack stops with status 2, after the rows already printed.
        if (!pack(argv[1], (work / "old.zip").string(), kib, &before) ||
            !pack(argv[2], (work / "new.zip").string(), kib, &after))
            return 2;
        printPlan(std::to_string(kib), before, after);
    }
    return 0;
}
