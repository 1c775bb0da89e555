/*
 * Builds a game release into a staging folder from a plan: chunks fetched by byte range from an
 * archive on a list of servers, plus pieces read from installed files. Patcher::run goes through
 * fixed stages. mapChunks assigns each unique archive chunk to the range holding it. openStore
 * reuses or recreates a store file laid out range after range, with a record file naming finished
 * ranges. resumeKept rechecks ranges a cut-off run recorded. fetchAll spreads pending ranges over
 * threads and servers. build then writes every file, checking each chunk's size and SHA-256 and
 * each whole file's SHA-256. mutex_ guards the queue, the server choice and the end state.
 */
#include "update/Patch.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/Log.h"
#include "platform/File.h"
#include "platform/PositionalFile.h"
#include "platform/Sha256.h"
#include "update/Inflate.h"
#include "update/Unzip.h"

namespace veltrano {

namespace {

// Chunks up to this size are inflated in one piece; larger ones (whole entries of archives written
// without chunk boundaries) stream through a bounded buffer.
constexpr uint64_t kWholeChunkLimit = 16ull << 20;
// Streamed chunks are read and inflated 1 MiB at a time, so memory stays the same whatever the
// chunk's size.
constexpr size_t kStreamBuffer = 1 << 20;
// What one request asks for at most: enough ranges to save round trips, few enough that several
// requests share the work and a failure costs little.
constexpr size_t kRangesPerRequest = 32;
// A batch stops taking ranges once the next one would pass 4 MiB, but its first range is always
// taken, so a single larger range still gets a request of its own.
constexpr uint64_t kBytesPerRequest = 4ull << 20;
// Attempts of a request on one server that bring nothing before the next server is asked.
constexpr unsigned kAttemptsPerServer = 4;

// One compressed piece: where its bytes sit in the archive and how many there are, the content
// size and SHA-256 it must inflate to, and its zip method.
struct Chunk {
    uint64_t compressedOffset = 0, compressedSize = 0, size = 0;
    Sha256Digest sha256{};
    uint16_t method = 0;
};

// Hands the content of a chunk whose compressed bytes read() gives to take(), piece by piece; false
// with *why when it is not what the index says (size or SHA-256).
bool inflateChecked(const Chunk& c, const std::function<bool(void*, size_t, uint64_t)>& read,
                    const std::function<bool(const uint8_t*, size_t)>& take, std::string* why) {
    Sha256 sha;
    Sha256Digest digest{};
    // Both sizes must fit the limit for the one-piece path, so a chunk inflating from 1 MiB to 20
    // MiB streams. inflateChunk takes the method here; the streaming path accepts only 0 (stored)
    // and 8 (deflate).
    if (c.size <= kWholeChunkLimit && c.compressedSize <= kWholeChunkLimit) {
        std::vector<uint8_t> in(static_cast<size_t>(c.compressedSize)), out(static_cast<size_t>(c.size));
        if (!read(in.data(), in.size(), 0)) {
            *why = "cannot read the fetched bytes";
            return false;
        }
        if (!inflateChunk(c.method, in.data(), in.size(), out.data(), out.size(), why)) return false;
        if (!sha256Of(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()), &digest) ||
            digest != c.sha256) {
            *why = "content of another SHA-256";
            return false;
        }
        return take(out.data(), out.size());
    }
    if (c.method != 0 && c.method != 8) {
        *why = "compression method " + std::to_string(c.method) + " is not supported";
        return false;
    }
    sha.init();
    std::vector<uint8_t> in(kStreamBuffer), out(kStreamBuffer);
    z_stream zs{};
    // Negative window bits make zlib read raw deflate data without a header, as zip entries store
    // it.
    if (c.method == 8 && inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
        *why = "no inflater";
        return false;
    }
    uint64_t readAt = 0, produced = 0;
    bool ok = true, ended = false;
    // Offsets handed to read() are relative to the chunk's first compressed byte; readAt counts
    // them up to compressedSize.
    while (ok && readAt < c.compressedSize) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), c.compressedSize - readAt));
        if (!read(in.data(), n, readAt)) {
            *why = "cannot read the fetched bytes";
            ok = false;
            break;
        }
        readAt += n;
        if (c.method == 0) {
            produced += n;
            // Stored data passes through unchanged; more bytes than c.size fail the chunk at once.
            ok = produced <= c.size && sha.update(in.data(), n) && take(in.data(), n);
            continue;
        }
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
        // Drains the input buffer into 1 MiB outputs. It stops at the stream's end, or at a
        // Z_BUF_ERROR that produced nothing because inflate needs more input.
        while (ok && zs.avail_in > 0 && !ended) {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&zs, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                *why = std::string("damaged compressed data: ") + (zs.msg ? zs.msg : "");
                ok = false;
                break;
            }
            const size_t got = out.size() - zs.avail_out;
            produced += got;
            // Output beyond the stated size is not passed on; the final check reports it, for
            // example "a chunk of 12 bytes where 10 were expected".
            if (produced > c.size) break;
            ok = sha.update(out.data(), got) && take(out.data(), got);
            ended = rc == Z_STREAM_END;
            if (rc == Z_BUF_ERROR && got == 0) break;
        }
        // Deflate data ending before all compressed bytes are used means the index's compressed
        // size does not fit the data, so the chunk fails.
        if (ended && (zs.avail_in > 0 || readAt < c.compressedSize)) {
            *why = "bytes left after the chunk's content";
            ok = false;
        }
    }
    if (c.method == 8) inflateEnd(&zs);
    if (!ok) {
        if (why->empty()) *why = "the content could not be written";
        return false;
    }
    // A stream that ended short of c.size, or a digest mismatch, fails here; the size message wins
    // when both apply.
    if (produced != c.size || !sha.final(&digest) || digest != c.sha256) {
        *why = produced != c.size ? "a chunk of " + std::to_string(produced) + " bytes where " +
                                        std::to_string(c.size) + " were expected"
                                  : "content of another SHA-256";
        return false;
    }
    return true;
}

std::string parentOf(const std::string& name) {
    // The search starts before the last character so that a folder name's own trailing slash is
    // skipped: "a/b/" gives "a/", "a/b.txt" gives "a/", and "x" gives "".
    const size_t slash = name.find_last_of('/', name.size() >= 2 ? name.size() - 2 : 0);
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Makes the folders of a relative path below root ("a/b/" makes a and a/b), never following a link.
bool makeFolders(const std::string& root, const std::string& folder) {
    // Each slash ends a prefix to create, from the outermost in; a name without a slash creates
    // nothing.
    for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 1))
        if (!createDirectoryNoFollow(root + folder.substr(0, at))) return false;
    return true;
}

// Quota exhaustion counts as lack of space where the platform defines EDQUOT.
bool isNoSpace(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

class Patcher {
public:
    // Holds references into job, so the job must outlive the Patcher. The ranges must be sorted by
    // offset, as the binary searches in rangeOf and take require.
    explicit Patcher(const PatchJob& job) : job_(job), ranges_(job.plan.ranges) {}

    // Each failing stage has already called end(), so result_ carries the outcome and reason.
    PatchResult run() {
        mapChunks();
        if (!openStore()) return result_;
        resumeKept();
        if (!fetchAll()) return result_;
        // Reports only the bytes fetched in this run, not the bytes kept from an earlier one.
        if (job_.fetched) job_.fetched(result_.fetchedBytes);
        store_.close();
        if (!build()) return result_;
        result_.end = PatchEnd::Done;
        return result_;
    }

private:
    // Only the first call sets the outcome; later ones just wake waiting threads. It always
    // returns false, so callers can return its value directly.
    bool end(PatchEnd end, const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        return endLocked(end, why);
    }
    // The caller must hold mutex_.
    bool endLocked(PatchEnd end, const std::string& why) {
        if (!ended_) {
            ended_ = true;
            result_.end = end;
            result_.why = why;
        }
        wake_.notify_all();
        return false;
    }
    bool stopped() const { return job_.stop != nullptr && job_.stop->load(); }

    // Every chunk to fetch, once, with the range that holds it.
    void mapChunks() {
        // Keyed by compressed offset, so a chunk that several pieces share is fetched and checked
        // once; the first piece seen at an offset supplies its sizes and digest.
        std::map<uint64_t, Chunk> unique;
        for (const PatchFile& f : job_.plan.files)
            for (const PatchPiece& p : f.pieces)
                if (p.fromArchive)
                    unique.emplace(p.compressedOffset,
                                   Chunk{p.compressedOffset, p.compressedSize, p.size, p.sha256, p.method});
        // Ranges are packed end to end in the store: sizes 100, 50 and 200 give bases 0, 100 and
        // 150.
        base_.resize(ranges_.size());
        uint64_t at = 0;
        for (size_t i = 0; i < ranges_.size(); ++i) {
            base_[i] = at;
            at += ranges_[i].size;
        }
        chunksOf_.assign(ranges_.size(), {});
        for (const auto& [offset, c] : unique) {
            const size_t r = rangeOf(offset);
            // A chunk lying outside every range is dropped here; build later fails its file as
            // lying outside the fetched ranges.
            if (r < ranges_.size()) chunksOf_[r].push_back(c);
        }
    }

    // Returns ranges_.size() for an offset before the first range or in a gap. With ranges
    // [100,150) and [300,400), offset 120 gives 0, while 200 and 50 both give 2.
    size_t rangeOf(uint64_t offset) const {
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                   [](uint64_t o, const PatchRange& r) { return o < r.offset; });
        if (it == ranges_.begin()) return ranges_.size();
        const size_t i = static_cast<size_t>(it - ranges_.begin()) - 1;
        return offset - ranges_[i].offset < ranges_[i].size ? i : ranges_.size();
    }

    // Names the store's layout with the store tag and a SHA-256 over every range's offset and
    // size, so a record written for another plan or tag does not match.
    std::string recordHead() const {
        std::string list;
        for (const PatchRange& r : ranges_)
            list += std::to_string(r.offset) + ":" + std::to_string(r.size) + ",";
        return job_.storeTag + " " + sha256HexOf(list) + "\n";
    }

    // The store is reused only when the record starts with the same head and the store has exactly
    // the planned size. Otherwise both are made anew, and the record then holds only the head.
    bool openStore() {
        const uint64_t total = job_.plan.fetchBytes;
        std::string head;
        FILE* record = openFile(job_.recordPath, "rb");
        std::string kept;
        if (record != nullptr) {
            char buffer[4096];
            size_t n = 0;
            // At most about 16 MiB of the record are read; lines past that are not considered.
            while (kept.size() < (16u << 20) && (n = std::fread(buffer, 1, sizeof buffer, record)) > 0)
                kept.append(buffer, n);
            std::fclose(record);
        }
        const std::string expectedHead = recordHead();
        uint64_t size = 0;
        const bool reuse = kept.rfind(expectedHead, 0) == 0 && store_.open(job_.storePath, false) &&
                           store_.size(&size) && size == total;
        if (!reuse) {
            store_.close();
            // The record is removed before the store is reset, so a run cut off in between leaves
            // no head, and the reset store is never taken for the old ranges.
            removePath(job_.recordPath);
            if (!store_.open(job_.storePath, true) || !store_.reset(total)) {
                const bool full = errno == ENOSPC;
                end(full ? PatchEnd::NoSpace : PatchEnd::FileError,
                    "cannot make " + job_.storePath + ": " + store_.error());
                return false;
            }
            // The head is written before any range line; resumeKept reads only the lines that
            // follow it.
            if (!appendToFile(job_.recordPath, expectedHead)) {
                end(PatchEnd::FileError, "cannot write " + job_.recordPath + ": " + std::strerror(errno));
                return false;
            }
            kept.clear();
        } else {
            // Only the range-number lines after the head remain.
            kept.erase(0, expectedHead.size());
        }
        received_.assign(ranges_.size(), 0);
        done_.assign(ranges_.size(), 0);
        attempts_.assign(ranges_.size(), 0);
        keptLines_ = kept;
        return true;
    }

    // A short read counts as a failure.
    bool readStore(size_t range, void* out, size_t n, uint64_t offsetInRange) {
        return store_.readAt(out, n, base_[range] + offsetInRange) == static_cast<long long>(n);
    }

    // Every chunk of a range inflates to its content. *why tells the first that does not.
    bool rangeChecks(size_t r, std::string* why) {
        for (const Chunk& c : chunksOf_[r]) {
            // Positions inside the range come from the archive offset. For a range at 1000, a
            // 30-byte chunk at 1040 occupies range bytes 40 to 70, and if the range holds only 60
            // bytes the chunk lies beyond it.
            const uint64_t from = c.compressedOffset - ranges_[r].offset;
            if (from + c.compressedSize > ranges_[r].size) {
                *why = "a chunk beyond its range";
                return false;
            }
            auto read = [&](void* out, size_t n, uint64_t at) { return readStore(r, out, n, from + at); };
            // The content is discarded; only size and SHA-256 are checked here.
            if (!inflateChecked(
                    c, read, [](const uint8_t*, size_t) { return true; }, why)) {
                *why = "the chunk at " + std::to_string(c.compressedOffset) + ": " + *why;
                return false;
            }
        }
        return true;
    }

    // Ranges a cut-off run fetched are used only once their chunks check out again: their bytes
    // were never flushed.
    void resumeKept() {
        // Each record line is a range number. Lines that are not a plain number, are out of range,
        // or repeat a done range are skipped.
        size_t from = 0;
        uint64_t keptBytes = 0;
        while (from < keptLines_.size()) {
            size_t eol = keptLines_.find('\n', from);
            if (eol == std::string::npos) break;  // a line cut off by the kill
            const std::string line = keptLines_.substr(from, eol - from);
            from = eol + 1;
            char* end = nullptr;
            const unsigned long long r = std::strtoull(line.c_str(), &end, 10);
            if (line.empty() || *end != '\0' || r >= ranges_.size() || done_[r]) continue;
            std::string why;
            if (!rangeChecks(static_cast<size_t>(r), &why)) {
                writeLog("patch: kept bytes %s are fetched again: %s", line.c_str(), why.c_str());
                continue;
            }
            done_[r] = 1;
            received_[r] = ranges_[r].size;
            keptBytes += ranges_[r].size;
        }
        keptLines_.clear();
        result_.keptBytes = keptBytes;
        if (keptBytes > 0)
            writeLog("patch: %llu bytes kept from an earlier run are used",
                     static_cast<unsigned long long>(keptBytes));
        if (job_.fetchProgress) job_.fetchProgress(keptBytes, job_.plan.fetchBytes);
    }

    // State of one request, touched only by the thread sending it. writeError keeps the errno of a
    // failed store write, damaged lists ranges whose chunks failed, and damage holds the last
    // reason.
    struct Batch {
        std::vector<size_t> ranges;  // sorted
        int writeError = 0;
        std::vector<size_t> damaged;
        std::string damage;
    };

    // A range that came complete is checked and recorded at once, so that a long answer carrying
    // many ranges loses little when it is cut off.
    void completed(size_t r, Batch* batch) {
        std::string why;
        if (rangeChecks(r, &why)) {
            done_[r] = 1;
            appendToFile(job_.recordPath, std::to_string(r) + "\n");
        } else {
            // A damaged range starts again from zero; since it is not done, the fetch loop
            // requeues it.
            batch->damage = why;
            received_[r] = 0;
            batch->damaged.push_back(r);
        }
    }

    // Bytes of a batch's answer go to their ranges' places in the store, in order only: a part that
    // repeats bytes or skips some is not taken.
    bool take(Batch* batch, uint64_t offset, const char* data, size_t n) {
        // An answer may come in pieces of any size. Each piece's archive offset locates its range,
        // and bytes are taken only where they continue that range exactly: for a range at 1000
        // with 40 bytes received, a piece at 1040 is written and one at 1020 is passed over.
        while (n > 0) {
            const size_t r = rangeOf(offset);
            if (r >= ranges_.size()) {
                // Bytes between ranges (a server may merge them): skip to the next range.
                auto next = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                             [](uint64_t o, const PatchRange& x) { return o < x.offset; });
                if (next == ranges_.end()) return true;
                const uint64_t skip = next->offset - offset;
                // The rest of the piece lies in a gap or past the last range and is dropped.
                if (skip >= n) return true;
                offset += skip;
                data += skip;
                n -= static_cast<size_t>(skip);
                continue;
            }
            const uint64_t inRange = offset - ranges_[r].offset;
            const size_t len = static_cast<size_t>(std::min<uint64_t>(n, ranges_[r].size - inRange));
            // Ranges of other requests are theirs, even when a server sends their bytes here.
            const bool mine = std::binary_search(batch->ranges.begin(), batch->ranges.end(), r);
            if (mine && !done_[r] && inRange == received_[r]) {
                if (!store_.writeAt(data, len, base_[r] + inRange)) {
                    // The errno is kept for fetchLoop, which turns it into the run's end; false
                    // stops taking this answer.
                    batch->writeError = errno;
                    return false;
                }
                received_[r] += len;
                {
                    std::lock_guard<std::mutex> lock(progressMutex_);
                    result_.fetchedBytes += len;
                    // A range fetched again after a damaged answer counts twice; the bar stops at its end.
                    const uint64_t total = job_.plan.fetchBytes;
                    if (job_.fetchProgress)
                        job_.fetchProgress(std::min(total, result_.keptBytes + result_.fetchedBytes), total);
                }
                if (received_[r] == ranges_[r].size) completed(r, batch);
            }
            offset += len;
            data += len;
            n -= len;
        }
        return true;
    }

    // The calling thread works as one connection. A thread that cannot start only lowers the
    // count, and the count stays between 1 and the number of pending ranges.
    bool fetchAll() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t r = 0; r < ranges_.size(); ++r)
                if (!done_[r]) pending_.push_back(r);
        }
        if (pending_.empty()) return true;
        const size_t connections = std::max<size_t>(1, std::min<size_t>(job_.connections, pending_.size()));
        std::vector<std::thread> workers;
        for (size_t i = 1; i < connections; ++i) {
            try {
                workers.emplace_back([this] { fetchLoop(); });
            } catch (const std::system_error& e) {
                writeLog("patch: fetching with %u connections: %s", static_cast<unsigned>(workers.size() + 1),
                         e.what());
                break;
            }
        }
        fetchLoop();
        for (std::thread& t : workers) t.join();
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        // A stop seen after every worker has left ends the run as Stopped, unless another end came
        // first.
        if (stopped()) {
            ended_ = true;
            result_.end = PatchEnd::Stopped;
            result_.why = "stopped";
            return false;
        }
        return true;
    }

    // Each pass takes a batch under mutex_, sends it outside the lock, then decides under the
    // lock. A worker with nothing pending keeps waiting while other requests are in flight, since
    // a failed one may requeue ranges, and leaves once none remain.
    void fetchLoop() {
        std::vector<size_t> batch;
        double pause = 0;
        for (;;) {
            size_t source = 0;
            bool single = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // pause is the backoff set by the previous failed attempt; waiting on wake_ lets
                // an end or a stop cut it short.
                if (pause > 0)
                    wake_.wait_for(lock, std::chrono::duration<double>(pause),
                                   [this] { return ended_ || stopped(); });
                for (;;) {
                    if (ended_ || stopped()) return;
                    if (!pending_.empty()) break;
                    if (inFlight_ == 0) return;
                    wake_.wait_for(lock, std::chrono::milliseconds(100));
                }
                batch.clear();
                uint64_t bytes = 0;
                // Once single_ is set, every batch carries one range.
                const size_t most = single_ ? 1 : kRangesPerRequest;
                while (!pending_.empty() && batch.size() < most &&
                       (batch.empty() || bytes + ranges_[pending_.front()].size <= kBytesPerRequest)) {
                    batch.push_back(pending_.front());
                    bytes += ranges_[pending_.front()].size;
                    pending_.pop_front();
                }
                // Sorted so that take can find the batch's ranges by binary search.
                std::sort(batch.begin(), batch.end());
                ++inFlight_;
                source = source_;
                single = single_;
            }
            std::vector<ByteSpan> spans;
            uint64_t before = 0, after = 0;
            for (size_t r : batch) {
                // Each span resumes its range at the received count: a 100-byte range at 500 with
                // 30 bytes received asks for 70 bytes at 530.
                spans.push_back({ranges_[r].offset + received_[r], ranges_[r].size - received_[r]});
                before += received_[r];
            }
            Batch state;
            state.ranges = batch;
            const BatchResult answer = job_.sources[source](
                spans, [this, &state](uint64_t o, const char* d, size_t n) { return take(&state, o, d, n); });
            for (size_t r : batch) after += received_[r];
            // Only a request that brought nothing counts as an attempt.
            const bool progress = after > before || !state.damaged.empty();
            const int writeError = state.writeError;
            const std::vector<size_t>& damaged = state.damaged;
            const std::string& damage = state.damage;
            pause = 0;
            std::lock_guard<std::mutex> lock(mutex_);
            --inFlight_;
            wake_.notify_all();
            if (ended_) return;
            if (writeError != 0) {
                endLocked(writeError == ENOSPC ? PatchEnd::NoSpace : PatchEnd::FileError,
                          "cannot write " + job_.storePath + ": " + std::strerror(writeError));
                return;
            }
            auto requeue = [&](bool count) {
                for (size_t r : batch)
                    if (!done_[r]) {
                        if (count) ++attempts_[r];
                        pending_.push_back(r);
                    }
            };
            auto nextServer = [&](const std::string& why) {
                // Moving on resets every range's attempts. If another request already moved
                // source_, this one only requeues; with no server left, false makes the caller end
                // the run.
                if (source_ != source) return true;  // another request moved on already
                if (source_ + 1 < job_.sources.size()) {
                    writeLog("patch: %s; the next server is asked", why.c_str());
                    ++source_;
                    std::fill(attempts_.begin(), attempts_.end(), 0);
                    return true;
                }
                return false;
            };
            if (!damaged.empty()) {
                writeLog("patch: fetched bytes are not what the release index says: %s", damage.c_str());
                if (!nextServer("a damaged chunk")) {
                    endLocked(PatchEnd::NotVerified,
                              "a fetched chunk is not what the release index says: " + damage);
                    return;
                }
            }
            switch (answer.answer) {
                case BatchAnswer::Ok:
                    requeue(!progress);
                    break;
                case BatchAnswer::Ignored:
                    // An Ignored answer to a multi-range batch switches every later request to one
                    // range and requeues without counting. An Ignored answer to a single range
                    // ends the run with NoRanges.
                    if (batch.size() > 1 && !single) {
                        if (!single_)
                            writeLog("patch: %s; ranges are asked one at a time", answer.why.c_str());
                        single_ = true;
                        requeue(false);
                    } else if (single_ && batch.size() > 1) {
                        requeue(false);
                    } else {
                        endLocked(PatchEnd::NoRanges, answer.why);
                        return;
                    }
                    break;
                case BatchAnswer::Refused:
                    // Refused on a multi-range batch switches to single ranges; on a single range
                    // it is treated like Gone and the next server is asked.
                    if (batch.size() > 1) {
                        if (!single_)
                            writeLog("patch: %s; ranges are asked one at a time", answer.why.c_str());
                        single_ = true;
                        requeue(false);
                        break;
                    }
                    [[fallthrough]];
                case BatchAnswer::Gone:
                    if (!nextServer(answer.why)) {
                        endLocked(PatchEnd::FetchFailed, answer.why);
                        return;
                    }
                    requeue(false);
                    break;
                case BatchAnswer::Stopped:
                    endLocked(PatchEnd::Stopped, "stopped");
                    return;
                case BatchAnswer::Failed: {
                    requeue(!progress);
                    unsigned most = 0;
                    // Attempts count only requests that brought nothing, taking the most among the
                    // batch's ranges. The backoff doubles: 1 waits 0.5 s, 2 waits 1 s, 3 waits 2
                    // s, and at 4 the next server is asked.
                    for (size_t r : batch) most = std::max(most, attempts_[r]);
                    writeLog("patch: %s (attempt %u)", answer.why.c_str(), most);
                    if (most >= kAttemptsPerServer) {
                        if (!nextServer(answer.why)) {
                            endLocked(PatchEnd::FetchFailed, answer.why);
                            return;
                        }
                    } else if (most > 0) {
                        pause = 0.5 * (1u << (most - 1));
                    }
                    break;
                }
            }
        }
    }

    // The staging tree, file by file on every core, largest first.
    bool build() {
        std::vector<const PatchFile*> files;
        uint64_t total = 0;
        for (const PatchFile& f : job_.plan.files) {
            // Every name is checked before anything is written; one bad name fails the whole build
            // as NotVerified.
            if (const char* why = unsafeEntryNameReason(f.name)) {
                end(PatchEnd::NotVerified, "the release index names \"" + f.name + "\": " + why);
                return false;
            }
            files.push_back(&f);
            total += f.size;
        }
        // Largest first, so that a large file is not started last and left to keep one thread busy
        // after the rest have finished.
        std::stable_sort(files.begin(), files.end(),
                         [](const PatchFile* a, const PatchFile* b) { return a->size > b->size; });
        buildTotal_ = total;
        store_.close();
        // A plan that fetches nothing may have no store to open.
        if (!store_.openForReading(job_.storePath) && job_.plan.fetchBytes > 0) {
            end(PatchEnd::FileError, "cannot read " + job_.storePath + ": " + store_.error());
            return false;
        }
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (;;) {
                if (stopped()) {
                    end(PatchEnd::Stopped, "stopped");
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (ended_) return;
                }
                // Each index is handed out once without the lock, so every file is built by
                // exactly one thread.
                const size_t i = next.fetch_add(1);
                if (i >= files.size()) return;
                if (!buildFile(*files[i])) return;
            }
        };
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // Threads are limited by the cores, kUnzipMaxWorkers and the file count; the calling
        // thread counts as one.
        const size_t helpers = std::min<size_t>(std::min<size_t>(cores, kUnzipMaxWorkers), files.size());
        std::vector<std::thread> workers;
        for (size_t i = 1; i < helpers; ++i) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
        for (std::thread& t : workers) t.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return !ended_;
    }

    void built(uint64_t bytes) {
        std::lock_guard<std::mutex> lock(progressMutex_);
        builtBytes_ += bytes;
        if (job_.buildProgress) job_.buildProgress(builtBytes_, buildTotal_);
    }

    bool writeFailed(const std::string& path, int error) {
        return end(isNoSpace(error) ? PatchEnd::NoSpace : PatchEnd::FileError,
                   "cannot write " + path + ": " + std::strerror(error));
    }

    bool buildFile(const PatchFile& f) {
        const std::string& root = job_.stagingDir;
        // A name ending in a slash is a folder, which is only created.
        const bool folder = f.name.back() == '/';
        if (!makeFolders(root, folder ? f.name : parentOf(f.name))) return writeFailed(root + f.name, errno);
        if (folder) return true;
        const std::string target = root + f.name;
        if (f.kind == PatchFileKind::Unchanged) {
            // The installed file was checked against its index by name and size; same content, same file.
            if (createHardLink(job_.gameDir + f.name, target)) {
                built(f.size);
                return true;
            }
            PatchPiece whole;
            whole.size = f.size;
            whole.sha256 = f.sha256;
            whole.installedName = f.name;
            PatchFile copy = f;
            copy.kind = PatchFileKind::Rebuilt;
            // An empty file gets no pieces; writeFile still creates it and checks the digest of
            // nothing.
            if (f.size > 0) copy.pieces = {whole};
            return writeFile(copy, target);
        }
        return writeFile(f, target);
    }

    bool writeFile(const PatchFile& f, const std::string& target) {
        FILE* out = openNewFile(target);
        if (out == nullptr) return writeFailed(target, errno);
        Sha256 whole;
        whole.init();
        bool ok = true;
        int error = 0;
        std::string why;
        PatchEnd failure = PatchEnd::FileError;
        // Every byte goes to the file, the whole-file digest and the build progress, in order.
        auto write = [&](const uint8_t* data, size_t n) {
            if (std::fwrite(data, 1, n, out) != n) {
                error = errno;
                return false;
            }
            whole.update(data, n);
            built(n);
            return true;
        };
        PositionalFile source;
        std::string sourceName;
        for (const PatchPiece& p : f.pieces) {
            Chunk c{p.compressedOffset, p.compressedSize, p.size, p.sha256, p.method};
            if (p.fromArchive) {
                const size_t r = rangeOf(p.compressedOffset);
                if (r >= ranges_.size()) {
                    why = "a chunk outside the fetched ranges";
                    failure = PatchEnd::NotVerified;
                    ok = false;
                    break;
                }
                const uint64_t from = p.compressedOffset - ranges_[r].offset;
                auto read = [&](void* o, size_t n, uint64_t at) { return readStore(r, o, n, from + at); };
                if (!inflateChecked(c, read, write, &why)) {
                    // A set error means the file write failed; otherwise the chunk did not match
                    // the index.
                    failure = error != 0 ? PatchEnd::FileError : PatchEnd::NotVerified;
                    ok = false;
                    break;
                }
                continue;
            }
            // From an installed file, as stored: read and checked like a stored chunk.
            if (sourceName != p.installedName) {
                source.close();
                sourceName = p.installedName;
                if (!source.openForReading(job_.gameDir + p.installedName)) {
                    why = "cannot read the installed " + p.installedName + ": " + source.error();
                    failure = PatchEnd::InstalledDiffers;
                    ok = false;
                    break;
                }
            }
            // An installed piece is read as stored data of its own size starting at
            // installedOffset, so inflateChecked checks its length and SHA-256.
            c.method = 0;
            c.compressedSize = p.size;
            auto read = [&](void* o, size_t n, uint64_t at) {
                return source.readAt(o, n, p.installedOffset + at) == static_cast<long long>(n);
            };
            if (!inflateChecked(c, read, write, &why)) {
                failure = error != 0 ? PatchEnd::FileError : PatchEnd::InstalledDiffers;
                why = "the installed " + p.installedName + " at " + std::to_string(p.installedOffset) + ": " +
                      why;
                ok = false;
                break;
            }
        }
        Sha256Digest digest{};
        if (ok && (!whole.final(&digest) || digest != f.sha256)) {
            why = "put together, it has another SHA-256 than the release index says";
            failure = PatchEnd::NotVerified;
            ok = false;
        }
        // Keeps only the owner's rwx and others' r-x bits, and always gives the owner read and
        // write: 0777 becomes 0755, and 0444 becomes 0644.
        if (ok && f.mode != 0) setOpenFilePermissions(out, (f.mode & 0755) | 0600);
        if (!closeWrittenFile(out) && ok) {
            error = errno;
            ok = false;
        }
        if (ok) return true;
        // A failed file is removed so no partial file stays in the staging tree.
        deleteFile(target);
        if (error != 0) return writeFailed(target, error);
        return end(failure, f.name + ": " + why);
    }

    const PatchJob& job_;
    const std::vector<PatchRange>& ranges_;
    std::vector<uint64_t> base_;                // each range's place in the store
    std::vector<std::vector<Chunk>> chunksOf_;  // the chunks each range holds
    PositionalFile store_;
    std::string keptLines_;
    // Per range; a range belongs to one request at a time.
    std::vector<uint64_t> received_;
    std::vector<char> done_;
    std::vector<unsigned> attempts_;

    std::mutex mutex_;
    std::condition_variable wake_;
    // Range numbers waiting for a request; requeued ranges go to the back.
    std::deque<size_t> pending_;
    // Requests being sent right now; an idle worker waits while any remain, because they may
    // requeue ranges.
    size_t inFlight_ = 0;
    // Index into job_.sources; it only ever moves forward.
    size_t source_ = 0;
    bool single_ = false;
    bool ended_ = false;
    PatchResult result_;

    // Separate from mutex_, so progress callbacks do not hold the queue lock; it also guards
    // result_.fetchedBytes.
    std::mutex progressMutex_;
    uint64_t buildTotal_ = 0, builtBytes_ = 0;
};

}  // namespace

PatchResult runPatch(const PatchJob& job) {
    // One Patcher per call; the result says how the run ended and why.
    Patcher patcher(job);
    return patcher.run();
}

void discardPatchStore(const PatchJob& job) {
    // Removes the store and its record, so a later run fetches every range again.
    removePath(job.storePath);
    removePath(job.recordPath);
}

const char* patchEndName(PatchEnd end) {
    switch (end) {
        case PatchEnd::Done:
            return "done";
        case PatchEnd::NoRanges:
            return "no ranges";
        case PatchEnd::InstalledDiffers:
            return "installed files differ";
        case PatchEnd::NotVerified:
            return "not verified";
        case PatchEnd::FetchFailed:
            return "fetch failed";
        case PatchEnd::NoSpace:
            return "no space";
        case PatchEnd::FileError:
            return "file error";
        case PatchEnd::Stopped:
            return "stopped";
    }
    // Any value outside the enumeration is named "?".
    return "?";
}

}  // namespace veltrano
