// bench_patch OLD_DIR NEW_DIR WORK_DIR [KIB...]: packs both game folders into WORK_DIR with each
// average chunk size given (default 0 64 128 256; 0 is one chunk per file) and prints what the
// patch planner would fetch to go from the first to the second.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/Pack.h"
#include "update/PatchPlan.h"

namespace {

bool pack(const std::string& dir, const std::string& archive, uint32_t kib, veltrano::ReleaseIndex* index) {
    veltrano::PackOptions options;
    options.gameDir = dir;
    options.version = std::filesystem::path(dir).filename().string();
    options.archivePath = archive;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_patch OLD_DIR NEW_DIR WORK_DIR [KIB...]\n");
        return 1;
    }
    std::vector<uint32_t> sizes;
    for (int i = 4; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    if (sizes.empty()) sizes = {0, 64, 128, 256};
    const std::filesystem::path work = argv[3];
    std::printf("%-9s %13s %9s %9s %9s %8s %8s %13s %7s %s\n", "chunk KiB", "new archive", "chunks",
                "unchanged", "rebuilt", "fetched", "ranges", "fetch bytes", "share", "full");
    for (uint32_t kib : sizes) {
        veltrano::ReleaseIndex before, after;
        if (!pack(argv[1], (work / "old.zip").string(), kib, &before) ||
            !pack(argv[2], (work / "new.zip").string(), kib, &after))
            return 2;
        const veltrano::PatchPlan plan = veltrano::planPatch(before, after);
        size_t chunks = 0, kinds[3] = {0, 0, 0};
        for (const veltrano::ReleaseEntry& e : after.entries) chunks += e.chunks.size();
        for (const veltrano::PatchFile& f : plan.files) ++kinds[static_cast<int>(f.kind)];
        std::printf("%-9u %13llu %9zu %9zu %9zu %8zu %8zu %13llu %6.2f%% %s\n", kib,
                    static_cast<unsigned long long>(after.archiveSize), chunks, kinds[0], kinds[1], kinds[2],
                    plan.ranges.size(), static_cast<unsigned long long>(plan.fetchBytes),
                    100.0 * static_cast<double>(plan.fetchBytes) / static_cast<double>(after.archiveSize),
                    plan.fullDownload ? "yes" : "no");
    }
    return 0;
}
