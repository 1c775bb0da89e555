#include "net/DownloadFile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "config/Log.h"
#include "net/Backoff.h"
#include "net/DownloadPlan.h"
#include "net/HTTPRequest.h"
#include "net/Scheduler.h"
#include "platform/File.h"
#include "platform/Md5.h"
#include "platform/PositionalFile.h"
#include "platform/Process.h"
#include "platform/Sha256.h"
#include "util/Encoding.h"

namespace veltrano {

namespace {

constexpr size_t kHashChunk = 1 << 20;
// How far a transfer runs ahead of its line in the record: a killed run fetches at most this much
// of each range again.
constexpr uint64_t kRecordStep = 256 << 10;
// The archive is started on its way to the disk in steps of this size as it arrives, so that the
// flush before the new game is used does not find it all still to write.
constexpr uint64_t kWriteOutStep = 8 << 20;
// Pieces of the earlier layout (one file per range) are removed; the manifest allows 64 ranges.
constexpr int kLegacyPieces = 64;

enum Verdict : int { kFine = 0, kWrongAnswer, kRangeIgnored, kTooLong, kWriteError };

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool readSmallFile(const std::string& path, size_t limit, std::string* out) {
    FILE* f = openFile(path, "rb");
    if (!f) return false;
    out->assign(limit + 1, '\0');
    size_t n = std::fread(out->data(), 1, out->size(), f);
    bool ok = !std::ferror(f) && n <= limit;
    std::fclose(f);
    out->resize(n);
    return ok;
}

// Clears the name of one of the download's own files of anything the download cannot use: a
// folder, a link (removed, never followed), a device, or a file that refuses to be opened. False
// when it stays; every step is logged with the file's name.
bool clearOwnName(const std::string& path) {
    PathInfo info;
    if (!pathInfo(path, &info, false)) return true;
    std::string found;
    if (info.link)
        found = "a link";
    else if (info.directory)
        found = "a folder";
    else if (!info.regular)
        found = "not a file";
    PositionalFile probe;
    if (found.empty()) {
        if (probe.open(path, false)) return true;
        found = "cannot be opened: " + probe.error();
    }
    if (!removePath(path)) {
        writeLog("download: %s is in the way (%s) and cannot be removed: %s", path.c_str(), found.c_str(),
                 std::strerror(errno));
        return false;
    }
    writeLog("download: removed %s (%s)", path.c_str(), found.c_str());
    return true;
}

}  // namespace

// What the worker, the transfers and the UI thread share. The plan fields are fixed at create.
struct DownloadFile::Shared {
    std::string savePath;
    uint64_t total = 0;
    std::vector<uint64_t> first, length;
    std::unique_ptr<PlanRecord> planRecord;         // the record's text and where its counts sit
    std::unique_ptr<std::atomic<uint64_t>[]> have;  // bytes on disk from each range's first byte

    PositionalFile data, record;
    std::atomic<uint64_t> signal{0};    // bumped on every change the worker waits for
    std::atomic<uint64_t> hashed{0};    // bytes of the prefix the digest has taken
    std::atomic<uint64_t> rehash{0};    // bumped when bytes the digest took are written again
    std::atomic<uint64_t> rewrites{0};  // bumped when any bytes that were in the file are written again
    std::atomic<bool> stop{false};
    std::atomic<bool> arrived{false};
    std::atomic<int> prepared{0};  // 1 ready, -1 failed; the worker's store publishes have and files
    int prepareErrno = 0;          // why it failed, published with prepared
    std::atomic<int> outcome{0};   // 1 completed, -1 failed; the store publishes digest
    std::string digest;
    std::string sha256;  // lowercase hex, published with digest; empty when the library failed

    // A condition variable, not an atomic wait: the runtime of the Windows build can lose the wake-up
    // of an atomic wait.
    std::mutex signalMutex;
    std::condition_variable signalChanged;
    void wake() {
        {
            std::lock_guard<std::mutex> lock(signalMutex);
            signal.fetch_add(1, std::memory_order_release);
        }
        signalChanged.notify_all();
    }

    // End of the bytes present from byte 0 on.
    uint64_t prefixEnd() const {
        for (size_t r = 0; r < first.size(); ++r) {
            uint64_t h = have[r].load(std::memory_order_acquire);
            if (h < length[r]) return first[r] + h;
        }
        return total;
    }

    // Writes a range's count into the record. A count never runs ahead of the bytes written.
    void note(size_t r) {
        std::string text = PlanRecord::slotText(have[r].load(std::memory_order_acquire));
        record.writeAt(text.data(), text.size(), planRecord->slotOffset(r));
    }

    // Raises have[r] to value unless it is already higher.
    void raise(size_t r, uint64_t value) {
        uint64_t seen = have[r].load(std::memory_order_relaxed);
        while (seen < value && !have[r].compare_exchange_weak(seen, value, std::memory_order_release)) {
        }
    }

    bool prepare();
    void run();
    bool finalize();
};

// One request's way into the file: bytes from..to (inclusive), the range it starts in.
struct DownloadFile::Transfer {
    std::shared_ptr<Shared> shared;
    uint64_t from = 0, to = 0;
    size_t range = 0;  // range holding the next byte (worker side)
    bool whole = false;
    std::atomic<uint64_t> pos{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> approved{false};
    std::atomic<int> verdict{kFine};
    int writeErrno = 0;
    uint64_t notedAt = 0;
    uint64_t writtenOutAt = 0;

    bool check(long code, const std::string& contentRange) {
        if (code >= 300 && code < 400) return true;  // a redirect hop; a final one brings no approved body
        if (code == 206) {
            unsigned long long a = 0;
            if (std::sscanf(contentRange.c_str(), "bytes %llu-", &a) == 1 && a == from) {
                approved.store(true, std::memory_order_relaxed);
                return true;
            }
        } else if (code == 200) {
            // The whole file from byte 0: right only when that is what was asked for.
            if (from == 0 && to + 1 == shared->total) {
                approved.store(true, std::memory_order_relaxed);
                return true;
            }
            verdict.store(kRangeIgnored, std::memory_order_relaxed);
            return false;
        }
        verdict.store(kWrongAnswer, std::memory_order_relaxed);
        return false;
    }

    size_t write(const char* bytes, size_t n) {
        if (stop.load(std::memory_order_relaxed)) return 0;
        if (!approved.load(std::memory_order_relaxed)) {
            verdict.store(kWrongAnswer, std::memory_order_relaxed);
            return 0;
        }
        uint64_t p = pos.load(std::memory_order_relaxed);
        if (p + n > to + 1) {
            verdict.store(kTooLong, std::memory_order_relaxed);
            return 0;
        }
        if (!shared->data.writeAt(bytes, n, p)) {
            writeErrno = errno;
            verdict.store(kWriteError, std::memory_order_relaxed);
            return 0;
        }
        p += n;
        pos.store(p, std::memory_order_release);
        const size_t before = range;
        while (range < shared->first.size() && shared->first[range] < p) {
            shared->raise(range, std::min(p - shared->first[range], shared->length[range]));
            if (p < shared->first[range] + shared->length[range]) break;
            ++range;
        }
        if (p - notedAt >= kRecordStep || range != before) {
            for (size_t r = before; r <= range && r < shared->first.size() && shared->first[r] < p; ++r)
                shared->note(r);
            notedAt = p;
        }
        if (p - writtenOutAt >= kWriteOutStep || p == to + 1) {
            shared->data.startWriteOut(writtenOutAt, p - writtenOutAt);
            writtenOutAt = p;
        }
        shared->wake();
        return n;
    }
};

bool DownloadFile::Shared::prepare() {
    for (int i = 0; i < kLegacyPieces; ++i) deleteFile(savePath + ".tmp" + std::to_string(i));
    const std::string part = partPath(savePath), plan = planPath(savePath);
    if (!clearOwnName(part) || !clearOwnName(plan)) return false;
    std::string text;
    std::vector<uint64_t> counts;
    bool keep = readSmallFile(plan, planRecord->text().size(), &text) && planRecord->countsOf(text, &counts);
    uint64_t size = 0;
    keep = keep && data.open(part, false) && data.size(&size) && size == total && record.open(plan, false);
    if (keep) {
        for (size_t r = 0; r < first.size(); ++r) have[r].store(counts[r], std::memory_order_relaxed);
        return true;
    }
    // Another plan, or none: start over. The record goes first, so that no record ever describes a
    // file it did not write.
    record.close();
    deleteFile(plan);
    for (size_t r = 0; r < first.size(); ++r) have[r].store(0, std::memory_order_relaxed);
    if (!data.open(part, true) || !data.reset(total)) {
        prepareErrno = errno;
        writeLog("cannot prepare %s for %" PRIu64 " bytes: %s", part.c_str(), total, data.error().c_str());
        return false;
    }
    if (!record.open(plan, true) || !record.reset(0) ||
        !record.writeAt(planRecord->text().data(), planRecord->text().size(), 0)) {
        writeLog("cannot write %s: %s", plan.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void DownloadFile::Shared::run() {
    lowerCurrentThreadPriority();  // hashing is background work, as the transfers are
    if (!prepare()) {
        prepared.store(-1, std::memory_order_release);
        return;
    }
    prepared.store(1, std::memory_order_release);
    std::vector<unsigned char> buffer(kHashChunk);
    Md5 md5;
    md5.init();
    // The same bytes go to both: a manifest may name either digest.
    Sha256 strong;
    strong.init();
    uint64_t done = 0;
    uint64_t seenRehash = rehash.load(std::memory_order_acquire);
    while (!stop.load(std::memory_order_acquire)) {
        const uint64_t sig = signal.load(std::memory_order_acquire);
        if (uint64_t r = rehash.load(std::memory_order_acquire); r != seenRehash) {
            seenRehash = r;
            md5.init();
            strong.init();
            done = 0;
            hashed.store(0, std::memory_order_release);
        }
        const uint64_t end = prefixEnd();
        if (done < end) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(end - done, buffer.size()));
            long long got = data.readAt(buffer.data(), n, done);
            if (got <= 0) {
                writeLog("cannot read %s: %s", partPath(savePath).c_str(),
                         got < 0 ? std::strerror(errno) : "too short");
                outcome.store(-1, std::memory_order_release);
                return;
            }
            md5.update(buffer.data(), static_cast<size_t>(got));
            strong.update(buffer.data(), static_cast<size_t>(got));
            done += static_cast<uint64_t>(got);
            hashed.store(done, std::memory_order_release);
            continue;
        }
        if (done == total && arrived.load(std::memory_order_acquire)) {
            // A failing library leaves the digest empty: it then matches no manifest.
            if (!md5.final(&digest)) digest.clear();
            Sha256Digest s{};
            if (strong.final(&s)) sha256 = sha256Hex(s);
            outcome.store(finalize() ? 1 : -1, std::memory_order_release);
            return;
        }
        std::unique_lock<std::mutex> lock(signalMutex);
        signalChanged.wait(lock, [&] { return signal.load(std::memory_order_acquire) != sig; });
    }
}

bool DownloadFile::Shared::finalize() {
    const std::string part = partPath(savePath), plan = planPath(savePath);
    data.close();
    record.close();
    // rename replaces an older file at the save path in one step.
    if (!replaceFile(part, savePath)) {
        writeLog("cannot move %s to %s: %s", part.c_str(), savePath.c_str(), std::strerror(errno));
        return false;
    }
    deleteFile(plan);
    return true;
}

DownloadFile* DownloadFile::create(const DownloadFileCallback& callback, const std::string& url,
                                   const std::string& savePath, uint64_t totalSize, unsigned segmentCount,
                                   const std::string& md5) {
    auto* task = new DownloadFile();
    task->callback_ = callback;
    task->url_ = url;
    task->savePath_ = savePath;
    task->totalSize_ = totalSize;
    const std::vector<RangeSpan> ranges = planRanges(totalSize, segmentCount);
    for (size_t i = 0; i < ranges.size(); ++i) {
        DownloadSegment s;
        s.start = ranges[i].first;
        s.end = ranges[i].last;
        s.length = ranges[i].length();
        s.index = static_cast<int>(i);
        task->segments_.push_back(s);
    }
    auto shared = std::make_shared<Shared>();
    shared->savePath = savePath;
    shared->total = totalSize;
    shared->planRecord = std::make_unique<PlanRecord>(baseName(savePath), totalSize, md5, ranges);
    shared->have = std::make_unique<std::atomic<uint64_t>[]>(ranges.size());
    for (const RangeSpan& r : ranges) {
        shared->first.push_back(r.first);
        shared->length.push_back(r.length());
    }
    task->shared_ = std::move(shared);
    task->running_.assign(task->segments_.size(), nullptr);
    task->transfers_.assign(task->segments_.size(), nullptr);
    return task;
}

std::shared_ptr<const DownloadFile::Arrived> DownloadFile::arrived() const {
    return std::make_shared<const Arrived>(shared_);
}

std::string DownloadFile::Arrived::partPath() const {
    return DownloadFile::partPath(shared_->savePath);
}

int DownloadFile::Arrived::prepared() const {
    return shared_->prepared.load(std::memory_order_acquire);
}

bool DownloadFile::Arrived::has(uint64_t from, uint64_t to) const {
    const Shared& s = *shared_;
    if (to > s.total) return false;
    for (size_t r = 0; r < s.first.size() && s.first[r] < to; ++r) {
        const uint64_t end = s.first[r] + s.length[r];
        if (end <= from) continue;
        if (s.first[r] + s.have[r].load(std::memory_order_acquire) < std::min(end, to)) return false;
    }
    return true;
}

uint64_t DownloadFile::Arrived::rewrites() const {
    return shared_->rewrites.load(std::memory_order_acquire);
}

std::vector<uint64_t> DownloadFile::recordedCounts(const std::string& savePath) {
    std::string text;
    if (!readSmallFile(planPath(savePath), 1 << 16, &text)) return {};
    return PlanRecord::anyCounts(text);
}

DownloadFile::~DownloadFile() {
    stopWorker();
}

void DownloadFile::stopWorker() {
    if (!worker_.joinable()) return;
    shared_->stop.store(true, std::memory_order_release);
    shared_->wake();
    worker_.join();
}

void DownloadFile::start() {
    if (self_ || finished_) return;
    self_ = std::shared_ptr<DownloadFile>(this);
    auto keep = self_;  // a task that ends right here lets go of itself
    if (segments_.empty()) {
        FILE* f = openFile(savePath_, "wb");
        if (!f) writeLog("cannot create %s: %s", savePath_.c_str(), std::strerror(errno));
        const bool stored = f && std::fclose(f) == 0;
        if (!stored)
            outcome_ = Outcome::failure(FailureKind::GiveUp, Stage::Download, Reason::FileError, errno,
                                        "cannot create " + savePath_);
        finish(stored ? kDownloadFileCompleted : kDownloadFileFailed);
        return;
    }
    try {
        worker_ = std::thread([shared = shared_] { shared->run(); });
    } catch (const std::system_error&) {
        writeLog("cannot start the download worker for %s", savePath_.c_str());
        outcome_ = Outcome::failure(FailureKind::GiveUp, Stage::Download, Reason::FileError, 0,
                                    "no download worker");
        finish(kDownloadFileFailed);
        return;
    }
    std::weak_ptr<DownloadFile> weak = self_;
    pollId_ = Scheduler::instance()->schedule([weak](float) {
        if (auto task = weak.lock()) task->poll();
    });
}

void DownloadFile::cancel() {
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    outcome_ = Outcome::failure(FailureKind::GiveUp, Stage::Download, Reason::Cancelled, 0, "cancelled");
    if (started_) stopTransfers();  // before that, poll ends the task once the file is prepared
}

void DownloadFile::poll() {
    if (finished_) return;
    if (!started_) {
        int prepared = shared_->prepared.load(std::memory_order_acquire);
        if (prepared == 0) return;
        started_ = true;
        if (prepared < 0 || cancelled_) {
            if (prepared < 0) {
                const int err = shared_->prepareErrno;
                bool full = err == ENOSPC;
#ifdef EDQUOT
                full = full || err == EDQUOT;
#endif
                outcome_ = Outcome::failure(FailureKind::GiveUp, Stage::Download,
                                            full ? Reason::DiskFull : Reason::FileError, err,
                                            "cannot prepare " + partPath(savePath_) + " for " +
                                                std::to_string(totalSize_) + " bytes: " + std::strerror(err));
            }
            finish(kDownloadFileFailed);
            return;
        }
        startTransfers();
        return;
    }
    if (!arrived_) return;
    int outcome = shared_->outcome.load(std::memory_order_acquire);
    if (outcome == 0) return;
    if (outcome > 0) {
        digest_ = shared_->digest;
        sha256_ = shared_->sha256;
    }
    if (outcome < 0)
        outcome_ = Outcome::failure(FailureKind::GiveUp, Stage::Download, Reason::FileError, 0,
                                    "cannot read or move " + partPath(savePath_));
    finish(outcome > 0 ? kDownloadFileCompleted : kDownloadFileFailed);
}

void DownloadFile::startTransfers() {
    bool all = true;
    for (size_t i = 0; i < segments_.size(); ++i) {
        DownloadSegment& seg = segments_[i];
        seg.downloaded = shared_->have[i].load(std::memory_order_relaxed);
        seg.done = seg.downloaded == seg.length;
        all = all && seg.done;
    }
    refreshProgress();
    for (size_t i = 0; i < segments_.size() && !finished_; ++i)
        if (!segments_[i].done) startSegment(i);
    if (all) allArrived();
}

void DownloadFile::startSegment(size_t index) {
    DownloadSegment& seg = segments_[index];
    const uint64_t first = seg.end + 1 - seg.length;
    const uint64_t present = shared_->have[index].load(std::memory_order_acquire);
    seg.start = first + present;
    seg.downloaded = present;
    launch(index, seg.start, seg.end, false);
}

void DownloadFile::startWhole() {
    launch(0, 0, totalSize_ - 1, true);
}

void DownloadFile::launch(size_t index, uint64_t from, uint64_t to, bool whole) {
    if (whole) {
        for (size_t r = 0; r < segments_.size(); ++r)
            if (shared_->have[r].load(std::memory_order_acquire) > 0) {
                shared_->rewrites.fetch_add(1, std::memory_order_release);
                break;
            }
    }
    // Bytes the digest already took are about to be written again: it starts over with them.
    if (from < shared_->hashed.load(std::memory_order_acquire)) {
        shared_->rehash.fetch_add(1, std::memory_order_release);
        shared_->wake();
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->shared = shared_;
    transfer->from = from;
    transfer->to = to;
    transfer->whole = whole;
    transfer->range = index;
    transfer->pos.store(from, std::memory_order_relaxed);
    transfer->notedAt = from;
    transfer->writtenOutAt = from;

    std::shared_ptr<DownloadFile> self = self_;
    HTTPRequest* request = HTTPRequest::create(
        [self, index, transfer](int state, HTTPRequest* r) {
            self->onRequestEvent(index, transfer, state, r);
        },
        url_, kCCHTTPRequestMethodGet);
    std::string range = "RANGE:bytes=" + std::to_string(from) + "-" + std::to_string(to);
    request->addHeader(range.c_str());
    request->setConnectTimeout(3);
    // No cap on a transfer that keeps moving: a slow line must be able to finish; stalls end it.
    request->setTimeout(0);
    request->setResponseCheck([transfer](long code, const std::string& contentRange) {
        return transfer->check(code, contentRange);
    });
    request->setBodySink([transfer](const char* bytes, size_t n) { return transfer->write(bytes, n); });
    running_[index] = request;
    transfers_[index] = transfer;
    request->start();
}

void DownloadFile::refreshProgress() {
    uint64_t total = 0;
    for (size_t i = 0; i < segments_.size(); ++i) {
        segments_[i].downloaded = shared_->have[i].load(std::memory_order_acquire);
        total += segments_[i].downloaded;
    }
    downloadedTotal_ = total;
}

bool DownloadFile::anyRunning() const {
    return std::any_of(running_.begin(), running_.end(), [](HTTPRequest* r) { return r != nullptr; });
}

void DownloadFile::onRequestEvent(size_t index, const std::shared_ptr<Transfer>& transfer, int state,
                                  HTTPRequest* request) {
    if (state != kCCHTTPRequestStateRunning && running_[index] == request) running_[index] = nullptr;
    if (finished_) return;
    if (state == kCCHTTPRequestStateRunning) {
        if (givingUp_ || transfers_[index] != transfer) return;
        refreshProgress();
        if (callback_) callback_(kDownloadFileProgress, this);
        return;
    }
    // Its last count goes into the record, so that a later run resumes after it.
    for (size_t r = index; r < segments_.size() && (r == index || transfer->whole); ++r) shared_->note(r);
    if (givingUp_) {
        if (!anyRunning()) finish(kDownloadFileFailed);
        return;
    }
    if (transfers_[index] != transfer) return;  // a range transfer stopped for the whole one
    const int verdict = transfer->verdict.load(std::memory_order_relaxed);
    if (state == kCCHTTPRequestStateCompleted && verdict == kFine &&
        transfer->pos.load(std::memory_order_acquire) == transfer->to + 1) {
        for (size_t r = index; r < segments_.size() && (r == index || transfer->whole); ++r) {
            segments_[r].done = true;
            segments_[r].downloaded = segments_[r].length;
        }
        if (std::all_of(segments_.begin(), segments_.end(), [](const DownloadSegment& s) { return s.done; }))
            allArrived();
        return;
    }
    if (verdict == kRangeIgnored && !transfer->whole) {
        writeLog(
            "download of %s: the server answered bytes %llu-%llu with the whole file; continuing as one "
            "transfer from byte 0",
            url_.c_str(), static_cast<unsigned long long>(transfer->from),
            static_cast<unsigned long long>(transfer->to));
        switchToWhole();
        return;
    }
    const Outcome why = judgeAttempt(index, state, verdict, *transfer, request);
    const bool progressed = transfer->pos.load(std::memory_order_acquire) > transfer->from;
    if (why.kind != FailureKind::Retry) {
        giveUp(why);
        return;
    }
    if (transfer->whole) {
        wholeRetries_ = progressed ? 0 : wholeRetries_ + 1;
        if (wholeRetries_ >= kMaxAttempts) {
            giveUp(why);
            return;
        }
        restartLater(0, static_cast<uint32_t>(wholeRetries_), true);
        return;
    }
    // The range resumes after the bytes it has; only attempts that brought none count.
    DownloadSegment& seg = segments_[index];
    seg.retries = progressed ? 0 : seg.retries + 1;
    if (seg.retries >= kMaxAttempts) {
        giveUp(why);
        return;
    }
    restartLater(index, static_cast<uint32_t>(seg.retries), false);
}

Outcome DownloadFile::judgeAttempt(size_t index, int state, int verdict, const Transfer& transfer,
                                   HTTPRequest* request) {
    const long status = request->getResponseCode();
    const std::string what =
        transfer.whole ? std::string("the whole file") : "range " + std::to_string(segments_[index].index);
    const std::string bytes =
        "bytes " + std::to_string(transfer.from) + "-" + std::to_string(transfer.to) + " of " + url_;
    if (verdict == kWriteError) {
        const int err = transfer.writeErrno;
        writeLog("cannot write %s: %s", partPath(savePath_).c_str(), std::strerror(err));
        bool full = err == ENOSPC;
#ifdef EDQUOT
        full = full || err == EDQUOT;
#endif
        return Outcome::failure(FailureKind::GiveUp, Stage::Download,
                                full ? Reason::DiskFull : Reason::FileError, err,
                                "cannot write " + partPath(savePath_) + ": " + std::strerror(err));
    }
    if (state == kCCHTTPRequestStateFailed && verdict == kFine) {
        writeLog("download %s of %s failed: %s", what.c_str(), url_.c_str(),
                 request->getErrorMessage().c_str());
        return Outcome::failure(FailureKind::Retry, Stage::Download, Reason::Transport,
                                request->getErrorCode(), request->getErrorMessage());
    }
    writeLog("download %s of %s: answer %ld did not deliver bytes %llu-%llu", what.c_str(), url_.c_str(),
             status, static_cast<unsigned long long>(transfer.from),
             static_cast<unsigned long long>(transfer.to));
    if (verdict == kWrongAnswer && status != 206)
        return Outcome::failure(kindOfHttpStatus(status), Stage::Download, Reason::HttpStatus, status,
                                "HTTP " + std::to_string(status) + " for " + bytes);
    // Other bytes than asked for, more, or fewer with a clean end: the server's file is not the one the
    // manifest describes, and asking again brings the same.
    return Outcome::failure(FailureKind::NextServer, Stage::Download, Reason::WrongRange, status,
                            "HTTP " + std::to_string(status) + " did not deliver " + bytes);
}

void DownloadFile::restartLater(size_t index, uint32_t failed, bool whole) {
    const double pause = jittered(backoffSeconds(failed), jitterUnit());
    if (pause <= 0) {
        whole ? startWhole() : startSegment(index);
        return;
    }
    writeLog("download of %s: %s again in %.1f s", url_.c_str(),
             whole ? "the whole file" : ("range " + std::to_string(segments_[index].index)).c_str(), pause);
    std::weak_ptr<DownloadFile> weak = self_;
    Scheduler::instance()->after(pause, [weak, index, whole] {
        auto task = weak.lock();
        if (!task || task->finished_ || task->givingUp_ || (!whole && task->whole_)) return;
        whole ? task->startWhole() : task->startSegment(index);
    });
}

void DownloadFile::giveUp(const Outcome& why) {
    writeLog("download of %s ends: %s", url_.c_str(), why.describe().c_str());
    outcome_ = why;
    stopTransfers();
}

void DownloadFile::switchToWhole() {
    whole_ = true;
    for (size_t i = 0; i < running_.size(); ++i) {
        if (running_[i]) running_[i]->cancel();
        if (transfers_[i]) transfers_[i]->stop.store(true, std::memory_order_relaxed);
        transfers_[i] = nullptr;
    }
    // The whole transfer starts once no range transfer can write any more.
    auto id = std::make_shared<int>(-1);
    std::weak_ptr<DownloadFile> weak = self_;
    *id = Scheduler::instance()->schedule([weak, id](float) {
        auto task = weak.lock();
        if (!task || task->finished_ || task->givingUp_) {
            Scheduler::instance()->unschedule(*id);
            return;
        }
        if (task->anyRunning()) return;
        Scheduler::instance()->unschedule(*id);
        task->startWhole();
    });
}

void DownloadFile::stopTransfers() {
    givingUp_ = true;
    for (size_t i = 0; i < running_.size(); ++i) {
        if (running_[i]) running_[i]->cancel();
        if (transfers_[i]) transfers_[i]->stop.store(true, std::memory_order_relaxed);
    }
    if (!anyRunning()) finish(kDownloadFileFailed);
}

void DownloadFile::allArrived() {
    arrived_ = true;
    refreshProgress();
    shared_->arrived.store(true, std::memory_order_release);
    shared_->wake();
}

void DownloadFile::finish(unsigned event) {
    if (finished_) return;
    finished_ = true;
    // The worker stops within one chunk of hashing; after a completion it has already ended.
    stopWorker();
    if (pollId_ >= 0) Scheduler::instance()->unschedule(pollId_);
    pollId_ = -1;
    refreshProgress();
    DownloadFileCallback callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback(event, this);
    // Running requests of other ranges still hold the task; the last one to finish frees it.
    self_.reset();
}

}  // namespace veltrano
