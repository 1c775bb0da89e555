/*
 * Checks an installed game folder against the release index and repairs it entry by entry.
 * checkInstall turns each index name into a plain relative path and keeps the last entry for each
 * path. It sorts every entry into whole, missing, damaged or still to be hashed, using lookups
 * that report links instead of passing through them. A full check then hashes the remaining files
 * in parallel and lists the files the index does not name. repairInstall takes such a result and
 * writes each missing or damaged entry into a temporary file beside its name, from archive byte
 * ranges, checks its size and SHA-256, renames it into place, and then removes the unexpected
 * files; httpArchiveRanges supplies those ranges by HTTP range requests through the Scheduler.
 */
#include "update/InstallCheck.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "config/Log.h"
#include "net/HTTPRequest.h"
#include "net/Scheduler.h"
#include "platform/File.h"
#include "platform/Sha256.h"
#include "update/Unzip.h"

namespace veltrano {

namespace {

namespace fs = std::filesystem;

// Reinterprets the UTF-8 bytes as char8_t, so the path is built from UTF-8 whatever the platform's
// narrow encoding is; utf8Of below is the way back.
fs::path nativePath(const std::string& utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const std::u8string& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Why the extraction would refuse to write this name; nullptr when it would write it.
const char* refusedName(const std::string& name) {
    // A name as long as kUnzipNameBufferSize or longer is refused here as it is by the extraction,
    // before the segment checks are asked.
    if (name.size() >= kUnzipNameBufferSize) return "name too long";
    return unsafeEntryNameReason(name);
}

// The name as the path it becomes below the folder: empty and "." segments dropped; a folder keeps
// its trailing "/".
std::string plainName(const std::string& name) {
    // Example: "./data//x.png" yields "data/x.png", "a/./b/" yields "a/b/", and "./" yields "",
    // which checkInstall skips as the game folder itself.
    std::string plain;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string segment = name.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            if (!plain.empty()) plain += '/';
            plain += segment;
        }
        start = end + 1;
    }
    // The trailing "/" is added back only to a non-empty result, so a name made only of "." and
    // "/" stays empty.
    if (!plain.empty() && name.back() == '/') plain += '/';
    return plain;
}

bool isFolderName(const std::string& plain) {
    // Callers pass a non-empty plain name; checkInstall skips the empty one before it gets here.
    return plain.back() == '/';
}

// Whether each folder on the way to name (and a folder entry itself) is a real folder, not a link.
bool realFolders(const std::string& root, const std::string& plain) {
    // Stops at each "/": for "a/b/c.txt" it checks root+"a" and root+"a/b", and for the folder
    // name "a/b/" the last step checks "a/b" itself. A link or a file anywhere on the way makes
    // the entry count as missing.
    for (size_t pos = plain.find('/'); pos != std::string::npos; pos = plain.find('/', pos + 1)) {
        PathInfo info;
        if (!pathInfo(root + plain.substr(0, pos), &info, false) || info.link || !info.directory)
            return false;
    }
    return true;
}

// Hash means the size matched in a full check and the digest is still owed; checkInstall collects
// those entries for hashFiles instead of reading them one at a time here.
enum class Look { Whole, Missing, Damaged, Hash };

Look look(const std::string& root, const std::string& plain, const ReleaseEntry& entry, CheckDepth depth) {
    if (!realFolders(root, plain)) return Look::Missing;
    if (isFolderName(plain)) return Look::Whole;
    PathInfo info;
    // A path that cannot be looked up at all counts as missing, not as damaged.
    if (!pathInfo(root + plain, &info, false)) return Look::Missing;
    if (info.link) {
        // The extraction makes a link entry as a link whose target is the entry's content.
        std::error_code ec;
        const std::string target = utf8Of(fs::read_symlink(nativePath(root + plain), ec).u8string());
        if (ec) return Look::Missing;
        // The target text stands for the file content, so its length is compared with the entry
        // size before any hashing.
        if (target.size() != entry.size) return Look::Damaged;
        if (depth == CheckDepth::Quick) return Look::Whole;
        Sha256Digest digest{};
        return sha256Of(target, &digest) && digest == entry.sha256 ? Look::Whole : Look::Damaged;
    }
    // Anything that is neither a link nor a regular file, such as a folder where a file belongs,
    // counts as missing.
    if (!info.regular) return Look::Missing;
    if (info.size != entry.size) return Look::Damaged;
    // A quick check trusts a matching size.
    return depth == CheckDepth::Full ? Look::Hash : Look::Whole;
}

// The digests of the files, on every core. Sets *damaged[i]; false with *problem on a read failure.
bool hashFiles(const std::string& root, const std::vector<std::pair<std::string, const ReleaseEntry*>>& files,
               std::vector<char>* damaged, std::string* problem) {
    // Work is handed out by an atomic counter, so each index goes to at most one thread and each
    // thread writes only the damaged slots it took.
    damaged->assign(files.size(), 0);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex problemMutex;
    auto work = [&] {
        // Relaxed loads are enough here: a thread that misses the flag only hashes one more file
        // before it looks again.
        while (!failed.load(std::memory_order_relaxed)) {
            const size_t i = next.fetch_add(1);
            if (i >= files.size()) return;
            const std::string path = root + files[i].first;
            const std::string hex = fileSha256(path);
            if (hex.empty()) {
                std::lock_guard<std::mutex> lock(problemMutex);
                // Only the thread that first sets failed writes *problem; the others just stop
                // taking work.
                if (!failed.exchange(true)) *problem = "cannot read " + path;
                return;
            }
            (*damaged)[i] = hex != sha256Hex(files[i].second->sha256);
        }
    };
    // hardware_concurrency may report 0, hence the floor of 1. Example: 8 cores and 3 files give 2
    // extra threads plus the calling one; no files give none, and work returns at once.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min(cores, files.size());
    std::vector<std::thread> workers;
    for (size_t i = 1; i < helpers; ++i) {
        try {
            // A thread that cannot be started is logged, and the check goes on with those already
            // running and the calling thread.
            workers.emplace_back(work);
        } catch (const std::system_error& e) {
            writeLog("checking with %u threads: %s", static_cast<unsigned>(workers.size() + 1), e.what());
            break;
        }
    }
    work();
    for (auto& t : workers) t.join();
    return !failed.load();
}

// Files and links below root that are not in named; false with *problem when a folder cannot be read.
bool findUnexpected(const std::string& root, const std::unordered_set<std::string>& named,
                    std::vector<std::string>* unexpected, std::string* problem) {
    // symlink_status and an iterator with directory_options::none keep links from being followed,
    // so a link to a folder is listed as one name instead of being walked into.
    const fs::path base = nativePath(root);
    std::error_code ec;
    fs::recursive_directory_iterator it(base, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        // Folders are never reported: the index's folder entries are not in named, and an empty
        // folder is left alone.
        if (!fs::is_symlink(status) && !fs::is_regular_file(status)) continue;
        // generic_u8string gives "/" separators, matching the plain names in named on every
        // platform.
        std::string name = utf8Of(it->path().lexically_relative(base).generic_u8string());
        if (named.count(name) == 0) unexpected->push_back(std::move(name));
    }
    if (ec) {
        *problem = "cannot read the game folder " + root + ": " + ec.message();
        return false;
    }
    return true;
}

// The last entry of each name, as the extraction leaves it, by plain name.
std::map<std::string, const ReleaseEntry*> entriesByName(const ReleaseIndex& index) {
    // A later entry overwrites an earlier one with the same plain name, so "a.txt" and "./a.txt"
    // become one entry, the later; the map also fixes the order the check walks them in.
    std::map<std::string, const ReleaseEntry*> byName;
    for (const ReleaseEntry& e : index.entries) byName[plainName(e.name)] = &e;
    return byName;
}

InstallCheck failedCheck(std::string problem) {
    InstallCheck check;
    check.problem = std::move(problem);
    return check;
}

}  // namespace

InstallCheck checkInstall(const std::string& gameDir, const ReleaseIndex& index, CheckDepth depth) {
    // Every name is vetted before the folder is touched, so a bad index yields a failed check
    // rather than a partial one.
    for (const ReleaseEntry& e : index.entries) {
        if (const char* why = refusedName(e.name))
            return failedCheck("the index names an entry the extraction refuses (" + std::string(why) + ")");
    }
    PathInfo info;
    // The trailing "/" is cut off so the folder itself is looked at, not what it may point to: a
    // link as the game folder fails the check.
    if (!pathInfo(gameDir.substr(0, gameDir.size() - 1), &info, false) || info.link || !info.directory)
        return failedCheck("no game folder at " + gameDir);

    InstallCheck check;
    std::vector<std::pair<std::string, const ReleaseEntry*>> toHash;
    std::unordered_set<std::string> named;
    for (const auto& [plain, entry] : entriesByName(index)) {
        if (plain.empty()) continue;  // "./": the game folder itself
        // Only file and link names go into named, since findUnexpected lists files and links only.
        if (!isFolderName(plain)) named.insert(plain);
        switch (look(gameDir, plain, *entry, depth)) {
            case Look::Whole:
                break;
            case Look::Missing:
                // Results carry the name as the index spells it, not the plain form; repairInstall
                // maps it back through plainName.
                check.missing.push_back(entry->name);
                break;
            case Look::Damaged:
                check.damaged.push_back(entry->name);
                break;
            case Look::Hash:
                toHash.emplace_back(plain, entry);
                break;
        }
    }
    std::vector<char> damaged;
    // A read failure discards what was found so far; the result then has only problem set and ok
    // false.
    if (!hashFiles(gameDir, toHash, &damaged, &check.problem)) return failedCheck(check.problem);
    for (size_t i = 0; i < toHash.size(); ++i) {
        if (damaged[i]) check.damaged.push_back(toHash[i].second->name);
    }
    if (depth == CheckDepth::Full && !findUnexpected(gameDir, named, &check.unexpected, &check.problem))
        return failedCheck(check.problem);
    // Sorted so the result does not depend on which list an entry went through or on the index's
    // spelling order.
    std::sort(check.missing.begin(), check.missing.end());
    std::sort(check.damaged.begin(), check.damaged.end());
    std::sort(check.unexpected.begin(), check.unexpected.end());
    check.ok = true;
    return check;
}

// ---- repair ----

namespace {

// Makes every folder on the way to plain (and a folder entry itself) a real folder; whatever else is
// in the way (a file, a link) is removed, never followed.
bool makeFolders(const std::string& root, const std::string& plain, std::string* why) {
    // Walks the same prefixes as realFolders, so an entry the check found missing because of a
    // link or a file on its way is mended by putting a folder in that place.
    for (size_t pos = plain.find('/'); pos != std::string::npos; pos = plain.find('/', pos + 1)) {
        const std::string dir = root + plain.substr(0, pos);
        PathInfo info;
        // Only something that exists and is not a real folder is removed; an existing real folder
        // is kept with its content.
        if (pathInfo(dir, &info, false) && (info.link || !info.directory)) {
            if (!removePath(dir)) {
                *why = "cannot remove " + dir + " in its way: " + std::strerror(errno);
                return false;
            }
            writeLog("repair: removed the %s %s in the way of %s", info.link ? "link" : "file", dir.c_str(),
                     plain.c_str());
        }
        if (!createDirectoryNoFollow(dir)) {
            *why = "cannot create the folder " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Writes the entry's content from one source into temp, checked against the index. False with *why;
// temp is then gone.
bool fetchEntry(const ReleaseEntry& entry, const std::string& temp, const ArchiveRangeFetch& fetch,
                std::string* why) {
    // A temp file left by an earlier attempt goes first.
    removePath(temp);
    FILE* out = openNewFile(temp);
    if (out == nullptr) {
        *why = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    Sha256 hash;
    const bool deflated = entry.method == Z_DEFLATED;
    z_stream zs{};
    // Zip entry data is raw deflate without a zlib header, hence the negative window bits.
    if (!hash.init() || (deflated && inflateInit2(&zs, -MAX_WBITS) != Z_OK)) {
        std::fclose(out);
        deleteFile(temp);
        *why = "cannot start the digest or the decompression";
        return false;
    }
    uint64_t written = 0;
    int zrc = Z_OK;
    std::string sinkWhy;
    auto put = [&](const char* p, size_t n) {
        // written never exceeds entry.size, so the subtraction cannot wrap; a source that sends
        // even one byte too many is refused before that byte is written.
        if (n > entry.size - written) {
            sinkWhy = "more bytes than the entry's " + std::to_string(entry.size);
            return false;
        }
        if (n > 0 && std::fwrite(p, 1, n, out) != n) {
            sinkWhy = "cannot write " + temp + ": " + std::strerror(errno);
            return false;
        }
        written += n;
        return hash.update(p, n);
    };
    // Only deflated entries need an output buffer; stored entries pass straight through put.
    std::vector<char> inflated(deflated ? kUnzipCopyBufferSize : 0);
    const ArchiveBytesSink sink = [&](const char* p, size_t n) {
        if (!deflated) return put(p, n);
        // Once the stream has ended, any further call brings trailing bytes, which are refused.
        if (zrc == Z_STREAM_END) {
            sinkWhy = "bytes after the end of the compressed data";
            return false;
        }
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = reinterpret_cast<Bytef*>(inflated.data());
            zs.avail_out = static_cast<uInt>(inflated.size());
            zrc = inflate(&zs, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible with this input; it ends the loop
            // without failing, and the next call brings more bytes.
            if (zrc != Z_OK && zrc != Z_STREAM_END && zrc != Z_BUF_ERROR) {
                sinkWhy = "the compressed data is damaged";
                return false;
            }
            if (!put(inflated.data(), inflated.size() - zs.avail_out)) return false;
            if (zrc == Z_STREAM_END && zs.avail_in > 0) {
                sinkWhy = "bytes after the end of the compressed data";
                return false;
            }
        } while (zrc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
        return true;
    };
    std::string fetchWhy;
    // An entry with no compressed bytes fetches nothing. The range is inclusive, so offset 1000
    // with compressedSize 200 asks for bytes 1000 to 1199.
    bool ok = entry.compressedSize == 0 ||
              fetch(entry.dataOffset, entry.dataOffset + entry.compressedSize - 1, sink, &fetchWhy);
    if (deflated) inflateEnd(&zs);
    Sha256Digest digest{};
    // When the sink set its own reason, that reason is reported, since it says why the bytes were
    // refused.
    if (!ok || !sinkWhy.empty()) {
        *why = sinkWhy.empty() ? fetchWhy : sinkWhy;
        ok = false;
    } else if (deflated && zrc != Z_STREAM_END) {
        *why = "the compressed data ends early";
        ok = false;
    } else if (written != entry.size) {
        *why = std::to_string(written) + " bytes instead of " + std::to_string(entry.size);
        ok = false;
    } else if (!hash.final(&digest) || digest != entry.sha256) {
        *why = "its content does not match the index's digest";
        ok = false;
    }
    // The executable bit survives; group and others never get write access.
    if (ok && entry.mode != 0) setOpenFilePermissions(out, (entry.mode & 0755) | 0600);
    // The close happens on every path, so the handle is released; its error only replaces a
    // success.
    if (!closeWrittenFile(out) && ok) {
        *why = "cannot write " + temp + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) deleteFile(temp);
    return ok;
}

bool mendEntry(const std::string& root, const std::string& plain, const ReleaseEntry& entry,
               const std::vector<ArchiveRangeFetch>& sources, std::string* why) {
    // Folders are made before anything is fetched, so a folder entry is done once its path is a
    // real folder.
    if (!makeFolders(root, plain, why)) return false;
    if (isFolderName(plain)) return true;
    // Only stored (0) and deflated entries can be written anew.
    if (entry.method != 0 && entry.method != Z_DEFLATED) {
        *why = "compression method " + std::to_string(entry.method) + " is not supported";
        return false;
    }
    const std::string target = root + plain;
    // The temp file lies in the same folder as the target, so replaceFile moves it within that
    // folder.
    const std::string temp = target + ".veltrano-repair";
    *why = "no archive to fetch it from";
    for (size_t i = 0; i < sources.size(); ++i) {
        if (!fetchEntry(entry, temp, sources[i], why)) {
            writeLog("repair: %s from source %u: %s", entry.name.c_str(), static_cast<unsigned>(i + 1),
                     why->c_str());
            continue;
        }
        // A folder where the file belongs goes only once its replacement is complete.
        PathInfo info;
        if (pathInfo(target, &info, false) && info.directory && !info.link && !removePath(target)) {
            *why = "cannot remove the folder " + target + " in its way: " + std::strerror(errno);
        } else if (replaceFile(temp, target)) {
            return true;
        } else {
            *why = "cannot put " + temp + " in place: " + std::strerror(errno);
        }
        // Once a source has delivered a checked file, a failure to place it ends the entry; the
        // remaining sources are not tried.
        deleteFile(temp);
        return false;
    }
    return false;
}

}  // namespace

InstallRepair repairInstall(const std::string& gameDir, const ReleaseIndex& index, const InstallCheck& found,
                            const std::vector<ArchiveRangeFetch>& sources) {
    InstallRepair repair;
    const auto byName = entriesByName(index);
    // Missing and damaged entries are mended the same way, in one sorted pass.
    std::vector<std::string> names = found.missing;
    names.insert(names.end(), found.damaged.begin(), found.damaged.end());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Reported names keep the index's spelling, so they are looked up by their plain form,
        // which finds the same last entry of that path the check used.
        const auto entry = byName.find(plainName(name));
        std::string why;
        if (entry == byName.end()) {
            why = "not in the index";
        } else if (const char* refused = refusedName(entry->second->name)) {
            why = refused;
        } else if (mendEntry(gameDir, entry->first, *entry->second, sources, &why)) {
            writeLog("repair: wrote %s anew", name.c_str());
            repair.mended.push_back(name);
            continue;
        }
        writeLog("repair: %s stays as it was: %s", name.c_str(), why.c_str());
        repair.failed.push_back(name + ": " + why);
    }
    // An update replaces the whole folder anyway: what the index does not name goes.
    for (const std::string& name : found.unexpected) {
        // An unexpected name comes from the folder listing; one the extraction would refuse is not
        // removed and is reported as failed instead.
        if (refusedName(name) != nullptr) {
            repair.failed.push_back(name + ": not a name below the game folder");
        } else if (removePath(gameDir + name)) {
            writeLog("repair: removed %s", name.c_str());
            repair.removed.push_back(name);
        } else {
            repair.failed.push_back(name + ": cannot remove it: " + std::strerror(errno));
        }
    }
    return repair;
}

ArchiveRangeFetch httpArchiveRanges(const std::string& url, const std::atomic<bool>* stop) {
    // Each call makes one request for one range and returns only once it ended, was stopped or
    // failed.
    return [url, stop](uint64_t first, uint64_t last, const ArchiveBytesSink& sink, std::string* why) {
        // Shared with the transfer, which may outlive this call when a worker stops waiting: the
        // sink is then let go under the lock, and the transfer's later bytes are refused.
        struct Transfer {
            std::mutex mutex;
            std::condition_variable changed;
            bool ended = false;
            bool completed = false;
            long status = 0;
            std::string error;
            uint64_t received = 0;
            bool refused = false;
            const ArchiveBytesSink* sink = nullptr;
        };
        // Held by the request's callbacks as well as by this call, so it stays valid after a
        // stopped call has returned.
        auto transfer = std::make_shared<Transfer>();
        transfer->sink = &sink;
        // Example: first 1000 and last 1199 expect 200 bytes.
        const uint64_t expected = last - first + 1;
        auto begin = [url, first, last, expected, transfer] {
            HTTPRequest* request = HTTPRequest::create(
                [transfer](int state, HTTPRequest* r) {
                    if (state == kCCHTTPRequestStateRunning) return;
                    std::lock_guard<std::mutex> lock(transfer->mutex);
                    transfer->completed = state == kCCHTTPRequestStateCompleted;
                    transfer->status = r->getResponseCode();
                    transfer->error = r->getErrorMessage();
                    transfer->ended = true;
                    transfer->changed.notify_all();
                },
                url, kCCHTTPRequestMethodGet);
            const std::string range = "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last);
            request->addHeader(range.c_str());
            request->setConnectTimeout(10);
            // A 200 answer carrying the whole archive, or a range that starts anywhere but first,
            // is rejected.
            request->setResponseCheck([first](long code, const std::string& contentRange) {
                if (code >= 300 && code < 400) return true;  // a redirect hop
                unsigned long long from = 0;
                return code == 206 && std::sscanf(contentRange.c_str(), "bytes %llu-", &from) == 1 &&
                       from == first;
            });
            request->setBodySink([transfer, expected](const char* data, size_t n) -> size_t {
                std::lock_guard<std::mutex> lock(transfer->mutex);
                // Bytes are refused once the caller has let the sink go, when they would pass the
                // expected count, or when the sink itself returns false.
                if (transfer->sink == nullptr || n > expected - transfer->received ||
                    !(*transfer->sink)(data, n)) {
                    transfer->refused = true;
                    return 0;
                }
                transfer->received += n;
                return n;
            });
            request->start();
        };
        if (stop == nullptr) {
            // The caller drives the Scheduler itself.
            begin();
            // Ticks the Scheduler on this thread until the request's callback marks the transfer
            // ended; the lock is dropped for each tick so that the callback can take it.
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(transfer->mutex);
                    if (transfer->ended) break;
                }
                Scheduler::instance()->tick(0.01f);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            // A worker: requests are made and delivered on the Scheduler's thread.
            Scheduler::instance()->after(0, begin);
            std::unique_lock<std::mutex> lock(transfer->mutex);
            while (!transfer->ended && !stop->load())
                transfer->changed.wait_for(lock, std::chrono::milliseconds(50));
            if (!transfer->ended) {
                // The sink reference lives only as long as this call, so it is cleared under the
                // lock before returning, and any later body bytes are refused.
                transfer->sink = nullptr;
                *why = "stopped";
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(transfer->mutex);
        // Cleared on the normal path too, for any bytes still delivered after the request ended.
        transfer->sink = nullptr;
        // Success needs all three: a completed request, status 206 and exactly the expected byte
        // count.
        if (transfer->completed && transfer->status == 206 && transfer->received == expected) return true;
        const std::string what = url + " bytes " + std::to_string(first) + "-" + std::to_string(last);
        // The reasons are tried in order: a wrong status first, then refused bytes, then a failed
        // transfer, otherwise a short body.
        if (transfer->status != 206)
            *why = what + ": HTTP status " + std::to_string(transfer->status) +
                   (transfer->completed ? "" : " (" + transfer->error + ")");
        else if (transfer->refused)
            *why = what + ": more bytes than asked for, or the bytes were refused";
        else if (!transfer->completed)
            *why = what + ": " + transfer->error;
        else
            *why = what + ": " + std::to_string(transfer->received) + " bytes came";
        return false;
    };
}

}  // namespace veltrano
