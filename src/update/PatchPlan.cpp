/*
 * Computes a PatchPlan from two release indexes. Installed chunks are indexed by size and SHA-256.
 * Each file of the new index is then either kept unchanged or split into pieces, and each piece
 * comes from an installed file holding that content or from the new archive. Archive chunks become
 * ranges, one per distinct content, which are sorted and merged across small gaps; their total
 * decides fullDownload.
 */
#include "update/PatchPlan.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace veltrano {

namespace {

// A chunk's identity is its content: equal size and digest make two chunks interchangeable
// wherever they lie.
struct ChunkKey {
    Sha256Digest sha256;
    uint64_t size;
    bool operator<(const ChunkKey& o) const { return size != o.size ? size < o.size : sha256 < o.sha256; }
};

struct Held {
    const ReleaseEntry* entry;
    uint64_t offset;
};

}  // namespace

PatchPlan planPatch(const ReleaseIndex& installed, const ReleaseIndex& next, const PatchOptions& options) {
    PatchPlan plan;
    std::unordered_map<std::string, const ReleaseEntry*> installedByName;
    // Every installed file holding a chunk, in the installed index's order.
    std::map<ChunkKey, std::vector<Held>> held;
    for (const ReleaseEntry& e : installed.entries) {
        // emplace keeps the first entry of a repeated name.
        installedByName.emplace(e.name, &e);
        for (const ReleaseChunk& c : e.chunks)
            if (c.size > 0) held[{c.sha256, c.size}].push_back({&e, c.offset});
    }
    std::unordered_set<std::string> inNext;
    std::map<ChunkKey, const ReleaseChunk*> fetched;  // the first archive chunk chosen for a content
    std::vector<PatchRange> ranges;

    for (const ReleaseEntry& e : next.entries) {
        inNext.insert(e.name);
        PatchFile f{e.name, e.size, e.mode, e.sha256, PatchFileKind::Rebuilt, {}};
        const auto same = installedByName.find(e.name);
        if (same != installedByName.end() && same->second->size == e.size &&
            same->second->sha256 == e.sha256) {
            f.kind = PatchFileKind::Unchanged;
            plan.files.push_back(std::move(f));
            continue;
        }
        for (const ReleaseChunk& c : e.chunks) {
            if (c.size == 0) continue;
            PatchPiece p;
            p.offset = c.offset;
            p.size = c.size;
            p.sha256 = c.sha256;
            const ChunkKey key{c.sha256, c.size};
            const auto found = held.find(key);
            if (found != held.end()) {
                // The file's own former self first, so that a file mostly like its old version
                // reads one file.
                const Held* source = &found->second.front();
                for (const Held& h : found->second)
                    if (h.entry->name == e.name) {
                        source = &h;
                        break;
                    }
                p.installedName = source->entry->name;
                p.installedOffset = source->offset;
            } else {
                // emplace keeps the first chunk seen for a content, so only that chunk adds a
                // range; a later chunk with equal content reuses its compressed bytes.
                const ReleaseChunk* chunk = fetched.emplace(key, &c).first->second;
                if (chunk == &c) ranges.push_back({c.compressedOffset, c.compressedSize});
                p.fromArchive = true;
                p.compressedOffset = chunk->compressedOffset;
                p.compressedSize = chunk->compressedSize;
                p.method = e.method;
                f.kind = PatchFileKind::Fetched;
            }
            f.pieces.push_back(std::move(p));
        }
        plan.files.push_back(std::move(f));
    }
    for (const ReleaseEntry& e : installed.entries)
        if (inNext.find(e.name) == inNext.end()) plan.removed.push_back(e.name);

    std::sort(ranges.begin(), ranges.end(),
              [](const PatchRange& a, const PatchRange& b) { return a.offset < b.offset; });
    for (const PatchRange& r : ranges) {
        if (!plan.ranges.empty()) {
            PatchRange& last = plan.ranges.back();
            const uint64_t end = last.offset + last.size;
            // The first test keeps r.offset - end from wrapping when ranges overlap. Example: last
            // {100, 50} ends at 150; r {4000, 10} starts 3850 bytes later, within 4096, so last
            // grows to 4010 - 100 = 3910 bytes.
            if (r.offset <= end || r.offset - end <= options.mergeGap) {
                last.size = std::max(end, r.offset + r.size) - last.offset;
                continue;
            }
        }
        plan.ranges.push_back(r);
    }
    for (const PatchRange& r : plan.ranges) plan.fetchBytes += r.size;
    // percent of the archive size, rounded down, without overflow
    const uint64_t size = next.archiveSize, percent = options.fullDownloadPercent;
    // With size = 100q + r, this is q*percent + r*percent/100, the rounded-down share, computed
    // without forming size * percent. Example: 1050 bytes at 60 gives 600 + 30 = 630, and
    // fullDownload needs more than that.
    plan.fullDownload = plan.fetchBytes > size / 100 * percent + size % 100 * percent / 100;
    return plan;
}

}  // namespace veltrano
