/*
 * Drives one game update from start to finish. A version manifest is fetched and, when the
 * configuration asks for it, a signature. Optionally a release index follows. The game then
 * arrives through a patch against the installed files, a kept archive whose digest is checked, or
 * a full download. The tree is staged beside the installed game, checked against the offered
 * version and the index, and exchanged. Requests, download tasks, scheduler timers and worker
 * threads call back through the shared m_life: each takes its recursive mutex and does nothing
 * once self is null, which lets the destructor detach them all. Fields that snapshot() reports are
 * guarded by m_snapshotMutex, and m_ended lets exactly one final Finish or failure notification
 * out.
 */
#include "update/Updater.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "game/Game.h"
#include "net/DownloadFile.h"
#include "net/HTTPRequest.h"
#include "net/Scheduler.h"
#include "platform/File.h"
#include "platform/FileUtils.h"
#include "platform/Process.h"
#include "platform/Sha256.h"
#include "report/Report.h"
#include "update/Digest.h"
#include "update/DownloadFolder.h"
#include "update/FetchPlan.h"
#include "update/Install.h"
#include "update/InstallCheck.h"
#include "update/Manifest.h"
#include "update/ManifestTrust.h"
#include "update/Patch.h"
#include "update/PatchPlan.h"
#include "update/RangeFetch.h"
#include "update/ReleaseIndex.h"
#include "update/RetryPlan.h"
#include "update/Unzip.h"
#include "util/Encoding.h"

namespace veltrano {

namespace {

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Mutex and slot hold a pause hook run by the starter thread. It is set through
// setStarterPauseForTesting and is empty unless set.
std::mutex& starterPauseMutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& starterPauseSlot() {
    static std::function<void()> pause;
    return pause;
}
// Returns a copy of the hook taken under the lock, so the starter thread runs it without holding
// the mutex and a concurrent setter cannot change it mid-call.
std::function<void()> starterPause() {
    std::lock_guard<std::mutex> lock(starterPauseMutex());
    return starterPauseSlot();
}

// Archive ranges that add what they bring to a count of fetched bytes.
ArchiveRangeFetch countedRanges(ArchiveRangeFetch fetch, std::atomic<uint64_t>* fetched) {
    // Wraps a range fetch so every chunk's size is added to *fetched before it reaches the real
    // sink. The sink's return value is passed back unchanged, so a sink that refuses data still
    // stops the fetch. The atomic behind fetched must outlive the returned function.
    return [fetch = std::move(fetch), fetched](uint64_t first, uint64_t last, const ArchiveBytesSink& sink,
                                               std::string* why) {
        return fetch(
            first, last,
            [&sink, fetched](const char* data, size_t size) {
                *fetched += size;
                return sink(data, size);
            },
            why);
    };
}

}  // namespace

// ---- extraction while the archive arrives ----
//
// The archive's end (its directory) is fetched on its own as the download starts, and entries are
// extracted into the staging folder as soon as their bytes are in the file. That work counts only
// when the finished archive matches its digest, no byte of it was written twice meanwhile, and its
// directory is the one fetched; otherwise the extraction starts over from the finished file as if
// nothing had begun. Nothing is reported for it before the decompression begins.

namespace {
// Holds the directory of some ten thousand entries.
constexpr uint64_t kEarlyTailBytes = 1 << 20;
}  // namespace

// State shared by the UI thread, the tail request's callback and the early extraction thread, held
// by shared_ptr so whichever finishes last frees it. decision starts Pending and changes once,
// under mutex, to Continue or StartOver (continueEarlyExtraction) or Abandon (abandon()).
// runEarlyExtraction waits on changed until that happens.
struct Updater::Early {
    // Made on the UI thread, once.
    enum Decision { Pending, Continue, StartOver, Abandon };
    // The download task's view of which byte ranges have reached the part file, and how often
    // bytes were written twice.
    std::shared_ptr<const DownloadFile::Arrived> bytes;
    // Rewrite count when the early work began; any later change makes the early extraction
    // worthless, both for ready() and for continueEarlyExtraction.
    uint64_t rewritesAtStart = 0;
    uint64_t archiveSize = 0;
    std::string name;
    std::string tail;  // written by the tail request's worker, read after its final callback
    Archive archive;   // read by others only once opened is set
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    Decision decision = Pending;
    std::string zip;      // the finished archive, set with the decision
    // Set under mutex by the extraction thread only while decision is still Pending.
    // continueEarlyExtraction reads it to know whether there is any early work to keep.
    bool opened = false;  // the extraction runs
    // Last done value passed to the progress callback, replayed as the first installing progress
    // when the work is kept.
    uint64_t done = 0;    // uncompressed bytes extracted so far

    // stop is raised before the decision so the extraction loop ends even when a decision was
    // already taken. Only a Pending decision becomes Abandon, so a Continue or StartOver already
    // given stands. The notify wakes runEarlyExtraction in its wait for the decision.
    void abandon() {
        stop.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (decision == Pending) decision = Abandon;
        }
        changed.notify_all();
    }
};

// Created on first call. C++ makes the initialisation of the function-local static thread-safe.
Updater* Updater::instance() {
    static Updater* updater = new Updater();
    return updater;
}

// self points at this Updater until the destructor clears it. Callbacks that outlive the Updater
// then find null and return. The local version is read once here so snapshot() has a value before
// start().
Updater::Updater() : m_life(std::make_shared<Life>()), m_installTurn(std::make_unique<InstallTurn>()) {
    m_life->self = this;
    m_downloadStartTime.store(static_cast<int64_t>(nowSeconds()));
    // Read again once the install lock is held and an interrupted update repaired (see start()).
    const bool hasVersion = readLocalVersion();
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    m_noLocalVersion = !hasVersion;
    m_verUrl = LauncherConfig::instance()->ver_url();
    m_gameUrl = LauncherConfig::instance()->game_url();
}

// The install turn is stopped first so a starter thread still waiting for the lock returns and can
// be joined. The pending retry pause is unscheduled. Then self is cleared and every request, task
// and early extraction is cancelled under the life mutex, so no callback can reach this object
// afterwards.
Updater::~Updater() {
    m_installTurn->stop();
    if (m_starter.joinable()) m_starter.join();
    if (m_pauseId >= 0) Scheduler::instance()->unschedule(m_pauseId);
    {
        std::lock_guard<std::recursive_mutex> lock(m_life->mutex);
        m_life->self = nullptr;
        if (m_verRequest) m_verRequest->cancel();
        if (m_indexRequest) m_indexRequest->cancel();
        if (m_task) m_task->cancel();
        if (m_tailRequest) m_tailRequest->cancel();
        if (m_early) m_early->abandon();
    }
    // Outside the lock: the extraction thread takes it to deliver, and finds nobody.
    m_stopExtraction.store(true);
    // Every worker thread captures this or the life and is joined here, after self is null, so
    // none can outlive the object it uses.
    if (m_extractor.joinable()) m_extractor.join();
    if (m_keptChecker.joinable()) m_keptChecker.join();
    if (m_installChecker.joinable()) m_installChecker.join();
    if (m_patcher.joinable()) m_patcher.join();
}

// launcherDirectory, then "/" and game_dir, with a trailing "/". For a launcher directory "/opt/l"
// and game_dir "game" this gives "/opt/l/game/". Without FileUtils the path starts at "/".
std::string Updater::gameDirectory() const {
    FileUtils* fu = FileUtils::instance();
    std::string base = fu != nullptr ? fu->launcherDirectory() : std::string();
    return base + "/" + LauncherConfig::instance()->game_dir() + "/";
}

// The version is read outside the snapshot lock and only stored under it. A missing "version" file
// counts as "1.0.0" and returns false, which the callers turn into m_noLocalVersion.
bool Updater::readLocalVersion() {
    FileUtils* fu = FileUtils::instance();
    const std::string path = gameDirectory() + "version";
    const bool exists = fu != nullptr && fu->fileExists(path);
    std::string version = exists ? fu->readText(path) : std::string("1.0.0");
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    m_curVer = std::move(version);
    return exists;
}

void Updater::setCallback(Callback callback) {
    m_callback = std::move(callback);
}

// Atomics are read without the lock. The other fields are copied under m_snapshotMutex so they
// belong to the same moment.
Updater::Snapshot Updater::snapshot() const {
    Snapshot s;
    s.downloadStartTime = m_downloadStartTime.load();
    s.baseBytes = m_baseBytes.load();
    s.ended = m_ended.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    s.curVer = m_curVer;
    s.svrVer = m_svrVer;
    s.noLocalVersion = m_noLocalVersion;
    s.downloadThread = m_downloadThread;
    s.patching = m_patching;
    s.toFetch = m_toFetch;
    s.archiveSize = m_archiveSize;
    s.fetched = m_fetched.load();
    s.outcome = m_outcome;
    return s;
}

// A reason with its own code wins over the stage. For example DiskFull during Stage::Download
// gives NoDiskSpace, not DownloadFailed. Other reasons fall back to the stage's code.
Updater::UpdaterCode Updater::codeFor(const Outcome& outcome) {
    if (outcome.ok()) return Ok;
    switch (outcome.reason) {
        case Reason::DiskFull:
            return NoDiskSpace;
        case Reason::GameDirInvalid:
            return GameDirInvalid;
        case Reason::VersionMismatch:
            return VersionMismatch;
        case Reason::NotVerified:
            return NotVerified;
        default:
            break;
    }
    switch (outcome.stage) {
        case Stage::Configuration:
            return GameDirInvalid;
        case Stage::Manifest:
            return VerFileFailed;
        case Stage::Download:
            return DownloadFailed;
        case Stage::Extract:
        case Stage::Install:
            return DecompressFailed;
    }
    return DecompressFailed;
}

// The UI state shown with a failure is the step the run stopped in. Configuration and manifest
// failures both show as CheckVersion.
Updater::UpdaterState Updater::stateFor(const Outcome& outcome) {
    if (outcome.ok()) return Finish;
    switch (outcome.stage) {
        case Stage::Configuration:
        case Stage::Manifest:
            return CheckVersion;
        case Stage::Download:
            return Download;
        case Stage::Extract:
        case Stage::Install:
            return Decompress;
    }
    return Decompress;
}

void Updater::notify(UpdaterState state, UpdaterCode code, double a, double b) {
    if (m_callback) m_callback(state, code, a, b);
}

// The outcome is stored only while the run has not ended, so snapshot() keeps the cause that was
// reported. The exchange lets just one caller log and notify. A failure after announceFinish,
// which also sets m_ended, is dropped.
void Updater::fail(const Outcome& why) {
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        if (m_ended.load(std::memory_order_acquire)) return;
        m_outcome = why;
    }
    if (m_ended.exchange(true, std::memory_order_acq_rel)) return;
    writeLog("the update ends with %d: %s", static_cast<int>(codeFor(why)), why.describe().c_str());
    notify(stateFor(why), codeFor(why), 0, 0);
}

void Updater::start() {
    writeLog("Updater::start");
    sendReport(1003);
    std::string why;
    const std::string& gameDir = LauncherConfig::instance()->game_dir();
    // A refused game_dir ends the run before any thread, request or file operation starts.
    if (!isDedicatedGameDir(gameDir, &why)) {
        // The game directory is emptied before extraction; anything but a sub-directory of its own
        // would take the launcher's files (or worse) with it.
        writeLog("game_dir \"%s\" refused: %s; nothing is downloaded or removed", gameDir.c_str(),
                 why.c_str());
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Configuration, Reason::GameDirInvalid, 0,
                              "game_dir \"" + gameDir + "\": " + why));
        return;
    }
    // Ending stale game processes may include a 200 ms wait: done off the UI thread, which keeps
    // painting; the version request then starts from the UI thread's next tick.
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto id = std::make_shared<int>(-1);
    *id = Scheduler::instance()->schedule([life = m_life, ready, id](float) {
        if (!ready->load(std::memory_order_acquire)) return;
        Scheduler::instance()->unschedule(*id);
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        Updater* self = life->self;
        if (self == nullptr) return;
        self->m_starter.join();  // it has done its work; this waits only for the thread to end
        // Another run may have installed meanwhile, or an interrupted one left the game folder aside.
        const bool hasVersion = self->readLocalVersion();
        {
            std::lock_guard<std::mutex> guard(self->m_snapshotMutex);
            self->m_noLocalVersion = !hasVersion;
        }
        self->downloadVerFile();
    });
    // Assigning to a std::thread that is still joinable would call std::terminate, so an earlier
    // starter is joined first.
    if (m_starter.joinable()) m_starter.join();
    // The starter captures the install turn by raw pointer. This is sound because the destructor
    // stops the turn and joins this thread before m_installTurn goes away.
    m_starter = std::thread([ready, turn = m_installTurn.get(), paths = installPaths(gameDirectory())] {
        // Nothing of the game folder is touched before the lock is held: another session's run may be
        // extracting or exchanging. Stopped, the Updater is going away and nobody reads on.
        if (turn->wait(paths)) {
            recoverInterruptedInstall(paths);
            // Only an ended game needs the moment its files take to be let go.
            if (terminateProcessesByName(LauncherConfig::instance()->game_exe_name()) > 0) sleepMs(200);
            killGameProcess();
            if (std::function<void()> pause = starterPause()) pause();
        }
        // Raised even when wait() was stopped, so the tick unschedules itself. The release pairs
        // with the tick's acquire, so the tick sees everything the starter did.
        ready->store(true, std::memory_order_release);
    });
    // The manifest travels meanwhile; its answer waits for the version check proper.
    m_holdVerAnswer = true;
    // This request goes out before the tick calls downloadVerFile. With m_holdVerAnswer set, its
    // answer is parked in m_heldVerAnswer until then.
    sendVerRequest();
}

void Updater::setStarterPauseForTesting(std::function<void()> pause) {
    std::lock_guard<std::mutex> lock(starterPauseMutex());
    starterPauseSlot() = std::move(pause);
}

// Both try counters rise on every call, the held first one included. The held branch never sends a
// request. If the answer is already parked it is handled now. Otherwise clearing m_holdVerAnswer
// lets the callback handle it directly when it comes.
void Updater::downloadVerFile() {
    writeLog("Updater::downloadVerFile");
    sendReport(1007);
    ++m_verTryCount;
    ++m_verTotal;
    if (m_holdVerAnswer) {
        // The first request went out while stale game processes were being ended.
        m_holdVerAnswer = false;
        if (m_heldVerAnswer) {
            VerAnswer answer = std::move(*m_heldVerAnswer);
            m_heldVerAnswer.reset();
            onVerFileAnswer(answer);
        }
        return;
    }
    sendVerRequest();
}

// Both the manifest and its signature use this request, chosen by signature. The callback ignores
// Running notifications, clears m_verRequest only when it still names this request, and counts
// body bytes only for a completed request.
void Updater::sendVerRequest(bool signature) {
    HTTPRequest* request = HTTPRequest::create(
        [life = m_life, signature](int state, HTTPRequest* r) {
            if (state == kCCHTTPRequestStateRunning) return;
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            Updater* self = life->self;
            if (self == nullptr) return;
            if (r == self->m_verRequest) self->m_verRequest = nullptr;
            if (state == kCCHTTPRequestStateCompleted) self->m_fetched += r->getResponseBytes().size();
            VerAnswer answer{signature,
                             state,
                             r->getResponseCode(),
                             state == kCCHTTPRequestStateCompleted ? r->getResponseData() : std::string(),
                             r->getErrorCode(),
                             r->getErrorMessage()};
            // While the first answer is held it is only stored. downloadVerFile delivers it later
            // on the scheduler's thread.
            if (self->m_holdVerAnswer) {
                self->m_heldVerAnswer = std::move(answer);
                return;
            }
            self->onVerFileAnswer(answer);
        },
        signature ? m_verUrl + ".minisig" : m_verUrl, kCCHTTPRequestMethodGet);
    // A cache must not answer with a manifest and a signature of different ages.
    if (LauncherConfig::instance()->requires_signature()) request->addHeader("Cache-Control: no-cache");
    request->setConnectTimeout(3);
    request->setTimeout(5);
    // The body is capped at kMaxManifestBytes for both the manifest and the signature.
    request->setMaxBodySize(kMaxManifestBytes);
    m_verRequest = request;
    request->start();
}

// Only Completed and Failed answers act. Any other state is dropped without a retry.
void Updater::onVerFileAnswer(const VerAnswer& answer) {
    if (answer.signature) {
        onSignatureAnswer(answer);
        return;
    }
    if (answer.state == kCCHTTPRequestStateCompleted) {
        if (answer.code != 200) {
            // An error page is no manifest; waiting for nothing would stall the run.
            writeLog("downloadVerFile status:%ld", answer.code);
            retryVerFile(Outcome::failure(kindOfHttpStatus(answer.code), Stage::Manifest, Reason::HttpStatus,
                                          answer.code,
                                          "HTTP " + std::to_string(answer.code) + " for " + m_verUrl));
            return;
        }
        // The manifest waits in m_unverifiedManifest. onSignatureAnswer uses it once the signature
        // arrives.
        if (LauncherConfig::instance()->requires_signature()) {
            m_unverifiedManifest = answer.body;
            sendVerRequest(true);
            return;
        }
        handleManifest(answer.body);
    } else if (answer.state == kCCHTTPRequestStateFailed) {
        writeLog("downloadVerFile errcode:%d %s %d", static_cast<int>(answer.code),
                 answer.errorMessage.c_str(), answer.errorCode);
        retryVerFile(Outcome::failure(FailureKind::Retry, Stage::Manifest, Reason::Transport,
                                      answer.errorCode, answer.errorMessage + " (" + m_verUrl + ")"));
    }
}

// A transport failure retries. A non-200 status that kindOfHttpStatus rates as Retry retries too.
// Any other status, such as one saying there is no signature, is judged as an unsigned manifest
// and refused below.
void Updater::onSignatureAnswer(const VerAnswer& answer) {
    const std::string url = m_verUrl + ".minisig";
    if (answer.state == kCCHTTPRequestStateFailed) {
        writeLog("manifest signature errcode:%d %s", answer.errorCode, answer.errorMessage.c_str());
        retryVerFile(Outcome::failure(FailureKind::Retry, Stage::Manifest, Reason::Transport,
                                      answer.errorCode, answer.errorMessage + " (" + url + ")"));
        return;
    }
    if (answer.state != kCCHTTPRequestStateCompleted) return;
    // A server that is overloaded may well have the signature; one that says it has none does not.
    if (answer.code != 200 && kindOfHttpStatus(answer.code) == FailureKind::Retry) {
        retryVerFile(Outcome::failure(FailureKind::Retry, Stage::Manifest, Reason::HttpStatus, answer.code,
                                      "HTTP " + std::to_string(answer.code) + " for " + url));
        return;
    }
    FileUtils* fu = FileUtils::instance();
    const std::string timePath =
        (fu != nullptr ? fu->writableDirectory() : std::string()) + manifestTimeName(gameDirectory());
    std::string problem;
    // An unreadable time file is only logged. The signature is then judged with newest empty.
    const std::optional<uint64_t> newest = readNewestManifestTime(timePath, &problem);
    if (!problem.empty()) writeLog("%s; no signing time is known", problem.c_str());
    const ManifestTrust trust =
        answer.code == 200
            ? judgeManifestSignature(m_unverifiedManifest, answer.body,
                                     LauncherConfig::instance()->update_public_keys(), newest)
            : ManifestTrust{false, 0, "no signature: HTTP " + std::to_string(answer.code) + " for " + url};
    if (!trust.accepted) {
        // The first refusal refetches the manifest (sendVerRequest without signature), whose
        // answer requests the signature again. A second refusal fails the run as NotVerified.
        if (!m_signatureRefetched) {
            // A cache may hold the manifest and its signature at different ages.
            m_signatureRefetched = true;
            writeLog("the manifest is not verified (%s); it and its signature are fetched once more",
                     trust.problem.c_str());
            sendVerRequest();
            return;
        }
        writeLog("the manifest is not verified: %s", trust.problem.c_str());
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Manifest, Reason::NotVerified, 0, trust.problem));
        return;
    }
    writeLog("the manifest's signature is valid (signed at %llu)",
             static_cast<unsigned long long>(trust.timestamp));
    // The stored signing time only rises. An older accepted timestamp leaves the file as it is,
    // and a failed write is only logged.
    if (!newest || trust.timestamp > *newest) {
        if (!writeNewestManifestTime(timePath, trust.timestamp))
            writeLog("cannot keep the manifest's signing time in %s", timePath.c_str());
    }
    // The moved-from member is cleared, so it is certainly empty before the next manifest arrives.
    const std::string body = std::move(m_unverifiedManifest);
    m_unverifiedManifest.clear();
    handleManifest(body);
}

void Updater::handleManifest(const std::string& body) {
    // judgeManifest compares against the current version and whether one was installed, and gives
    // the action plus the fields this method copies.
    ManifestDecision d = judgeManifest(body, m_curVer, m_noLocalVersion);
    if (d.action == ManifestAction::Retry) {
        writeLog("downloadVerFile data:%s", body.c_str());
        writeLog("downloadVerFile json err");
        retryVerFile(Outcome::failure(FailureKind::Retry, Stage::Manifest, Reason::BadManifest, 0,
                                      "no JSON object from " + m_verUrl));
        return;
    }
    {
        // The download thread count and the server version are taken only when the manifest had
        // them, and under the snapshot lock because snapshot() reports them.
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        if (d.hasDownloadThread) m_downloadThread = d.downloadThread;
        if (d.hasSvrVer) m_svrVer = d.svrVer;
    }
    if (d.hasSvrVer) writeLog("m_svrVer:%s m_curVer:%s", m_svrVer.c_str(), m_curVer.c_str());
    switch (d.action) {
        case ManifestAction::Fail:
            writeLog("downloadVerFile manifest unusable: %s", d.problem.c_str());
            fail(Outcome::failure(FailureKind::GiveUp, Stage::Manifest, Reason::BadManifest, 0, d.problem));
            return;
        case ManifestAction::Finish:
            if (!d.problem.empty()) writeLog("downloadVerFile manifest: %s", d.problem.c_str());
            // With an installed version, checkInstalledGame may take over. When it returns true,
            // finishing, repairing or failing happens after its thread has checked the files.
            if (!m_noLocalVersion && checkInstalledGame(body)) return;
            finish();
            return;
        case ManifestAction::Download:
            if (!d.problem.empty()) writeLog("downloadVerFile manifest: %s", d.problem.c_str());
            if (LauncherConfig::instance()->requires_signature() && d.sha256.empty()) {
                // MD5 alone does not vouch for an archive.
                writeLog("the signed manifest names no sha256 for %s", d.name.c_str());
                fail(Outcome::failure(FailureKind::GiveUp, Stage::Manifest, Reason::NotVerified, 0,
                                      "the signed manifest names no sha256 for the archive"));
                return;
            }
            // The index fields recorded here are read by downloadGame to decide whether the
            // release index is fetched first.
            m_gameSha256 = d.sha256;
            m_indexName = d.indexName;
            m_indexSize = d.indexSize;
            m_indexSha256 = d.indexSha256;
            downloadGame(d.name, d.size, d.md5);
            return;
        case ManifestAction::Retry:
            return;
    }
}

namespace {

// The pause is printed from std::to_string cut to four characters. For example 1.5 becomes
// "1.500000" and then "1.50", and 12.25 becomes "12.2".
void logDecision(const char* what, const Outcome& why, const AttemptState& state, const RetryDecision& d) {
    writeLog(
        "%s attempt %u%s failed (%s): %s%s", what, state.attempts, state.onFallback ? " on the fallback" : "",
        why.describe().c_str(), stepName(d.step),
        d.step == NextStep::GiveUp ? "" : (", after " + std::to_string(d.pause).substr(0, 4) + " s").c_str());
}

}  // namespace

// A negative pause means nextAttempt gave up and fail() has already ended the run.
void Updater::retryVerFile(const Outcome& why) {
    const double pause =
        nextAttempt("version manifest", kManifestPolicy, why, LauncherConfig::instance()->ver_src_url(),
                    &m_useVerSrcUrl, &m_verTryCount, m_verTotal, &m_verUrl);
    if (pause >= 0) afterPause(pause, [](Updater* self) { self->downloadVerFile(); });
}

// decideRetry weighs the policy, the attempts on the current server and the total. A switch to the
// fallback replaces *url and resets *tries, while total keeps counting. GiveUp fails the run and
// returns -1.
double Updater::nextAttempt(const char* what, const ServerPolicy& policy, const Outcome& why,
                            const std::string& fallback, bool* onFallback, uint32_t* tries, uint32_t total,
                            std::string* url) {
    const AttemptState state{*onFallback, !fallback.empty(), *tries, total};
    const RetryDecision d = decideRetry(policy, state, why.kind);
    logDecision(what, why, state, d);
    if (d.step == NextStep::GiveUp) {
        fail(why);
        return -1;
    }
    if (d.step == NextStep::Fallback) {
        *onFallback = true;
        *tries = 0;
        *url = fallback;
    }
    return d.pause;
}

// The pause is jittered first. A pause of zero or less runs the step at once, on the caller's
// stack.
void Updater::afterPause(double seconds, std::function<void(Updater*)> step) {
    const double pause = jittered(seconds, jitterUnit());
    if (pause <= 0) {
        step(this);
        return;
    }
    // The id is kept so the destructor can unschedule a pending step. It is reset to -1 when the
    // step runs.
    m_pauseId = Scheduler::instance()->after(pause, [life = m_life, step = std::move(step)] {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        Updater* self = life->self;
        if (self == nullptr) return;
        self->m_pauseId = -1;
        step(self);
    });
}

// The archive goes to the writable directory under its own name. m_toFetch follows the archive
// size only while no patch runs, since a patch reports its own byte count. The release index is
// fetched once, before the first archive attempt, and stays loaded for every retry.
void Updater::downloadGame(const std::string& name, int64_t size, const std::string& md5) {
    writeLog("Updater::downloadGame");
    sendReport(1008);
    ++m_gameTryCount;
    ++m_gameTotal;
    const std::string url = m_gameUrl + name;
    FileUtils* fu = FileUtils::instance();
    m_gameZipPath = (fu != nullptr ? fu->writableDirectory() : std::string()) + name;
    m_gameMd5 = md5;
    m_gameName = name;
    m_gameSize = size;
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        m_archiveSize = static_cast<uint64_t>(size);
        if (!m_patching) m_toFetch = m_archiveSize;
    }
    // The name is recorded with the download folder. checkAfterExtraction later keeps only this
    // archive there.
    if (fu != nullptr) DownloadFolder(fu->writableDirectory()).record(name);
    if (!m_indexName.empty() && !m_index) {
        fetchIndex();
        return;
    }
    fetchArchive();
}

// fetchPlan decides between checking a complete archive already on disk and fetching, the latter
// with or without early extraction.
void Updater::fetchArchive() {
    const std::string url = m_gameUrl + m_gameName;
    const FetchPlan plan = fetchPlan();
    if (plan.kind == FetchKind::CheckKept) {
        checkKeptArchive(url);
        return;
    }
    fetchGame(url, plan);
}

// The index answer comes back through onIndexAnswer on the request's callback, under the life
// lock.
void Updater::fetchIndex() {
    const std::string url = m_gameUrl + m_indexName;
    HTTPRequest* request = HTTPRequest::create(
        [life = m_life](int state, HTTPRequest* r) {
            if (state == kCCHTTPRequestStateRunning) return;
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            Updater* self = life->self;
            if (self == nullptr) return;
            if (r == self->m_indexRequest) self->m_indexRequest = nullptr;
            self->onIndexAnswer(state, r->getResponseCode(),
                                state == kCCHTTPRequestStateCompleted ? r->getResponseBytes() : std::string(),
                                r->getErrorCode(), r->getErrorMessage());
        },
        url, kCCHTTPRequestMethodGet);
    request->setConnectTimeout(3);
    // One byte more than announced shows a longer file without keeping all of it.
    request->setMaxBodySize(
        static_cast<size_t>(std::min<int64_t>(m_indexSize, int64_t(kReleaseIndexMaxFileSize))) + 1);
    m_indexRequest = request;
    request->start();
}

void Updater::onIndexAnswer(int state, long code, const std::string& bytes, int errorCode,
                            const std::string& error) {
    const std::string url = m_gameUrl + m_indexName;
    if (state == kCCHTTPRequestStateFailed) {
        writeLog("release index errcode:%d %s (%s)", errorCode, error.c_str(), url.c_str());
        retryGame(Outcome::failure(FailureKind::Retry, Stage::Download, Reason::Transport, errorCode,
                                   error + " (" + url + ")"));
        return;
    }
    if (state != kCCHTTPRequestStateCompleted) return;
    // The bytes count as fetched even when the status or content is refused below.
    m_fetched += bytes.size();
    if (code != 200) {
        writeLog("release index status:%ld (%s)", code, url.c_str());
        retryGame(Outcome::failure(kindOfHttpStatus(code), Stage::Download, Reason::HttpStatus, code,
                                   "HTTP " + std::to_string(code) + " for " + url));
        return;
    }
    const std::string sha256 = sha256HexOf(bytes);
    // A wrong size or SHA-256 is rated NextServer, so the retry policy may turn to the fallback
    // server. An index that parses badly or describes an archive of another size fails the run
    // outright.
    if (static_cast<int64_t>(bytes.size()) != m_indexSize || sha256 != m_indexSha256) {
        writeLog(
            "release index mismatch: %s has %llu bytes and SHA-256 \"%s\", the manifest says %lld and \"%s\"",
            url.c_str(), static_cast<unsigned long long>(bytes.size()), sha256.c_str(),
            static_cast<long long>(m_indexSize), m_indexSha256.c_str());
        retryGame(Outcome::failure(FailureKind::NextServer, Stage::Download, Reason::NotVerified, 0,
                                   url + " is not the index the manifest names"));
        return;
    }
    auto index = std::make_shared<ReleaseIndex>();
    std::string problem;
    if (!readReleaseIndex(bytes, index.get(), &problem) ||
        index->archiveSize != static_cast<uint64_t>(m_gameSize)) {
        if (problem.empty()) problem = "it describes an archive of another size";
        writeLog("release index %s cannot be used: %s", url.c_str(), problem.c_str());
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Download, Reason::NotVerified, 0,
                              "the release index cannot be used: " + problem));
        return;
    }
    // Only file entries get expectations: names that are empty or end in "/" are folders and are
    // skipped. Chunk lists are kept only for files of more than one chunk, which extractArchive
    // then writes in place.
    auto expected = std::make_shared<ExpectedContent>();
    for (const ReleaseEntry& entry : index->entries) {
        if (entry.name.empty() || entry.name.back() == '/') continue;
        expected->digests[entry.name] = entry.sha256;
        if (entry.chunks.size() > 1) expected->chunks[entry.name] = entry.chunks;
    }
    m_expected = std::move(expected);
    m_index = std::move(index);
    // A patch that starts takes over. Otherwise the whole archive is fetched or checked.
    if (beginPatch()) return;
    fetchArchive();
}

// A patch is tried once per Updater, only after an index was loaded, with an installed version
// that differs from the offered one and an index of the installed game on disk.
bool Updater::beginPatch() {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr || m_patchTried || !m_index || m_noLocalVersion || m_curVer == m_svrVer) return false;
    const std::string indexPath = fu->writableDirectory() + installedIndexName(gameDirectory());
    if (!fu->fileExists(indexPath)) return false;
    // A whole archive already on disk is checked and installed without the network.
    if (fetchPlan().kind == FetchKind::CheckKept) return false;
    m_patchTried = true;
    auto job = std::make_shared<PatchJob>();
    job->gameDir = gameDirectory();
    job->stagingDir = installPaths(gameDirectory()).staging + "/";
    job->storePath = fu->writableDirectory() + patchStoreName(gameDirectory());
    job->recordPath = fu->writableDirectory() + patchRecordName(gameDirectory());
    // The tag ties the patch store to this archive. It uses the SHA-256 when the manifest gave
    // one, else the MD5.
    job->storeTag =
        "veltrano-patch 1 " + m_gameName + " " + (m_gameSha256.empty() ? m_gameMd5 : m_gameSha256);
    job->sources.push_back(httpArchiveBatches(m_gameUrl + m_gameName, &m_stopExtraction));
    const std::string& fallback = LauncherConfig::instance()->game_src_url();
    if (!fallback.empty() && fallback != m_gameUrl)
        job->sources.push_back(httpArchiveBatches(fallback + m_gameName, &m_stopExtraction));
    // The manifest's download thread count, kept between 1 and 8.
    job->connections = static_cast<unsigned>(std::clamp(m_downloadThread, 1, 8));
    job->stop = &m_stopExtraction;
    // Progress goes out from the patch's threads as the extraction's does, a few hundred times at most.
    auto last = std::make_shared<std::pair<UpdaterState, uint64_t>>(CheckVersion, 0);
    // A call passes when the state changed, when it is the last one, or when done grew by at least
    // total/256 since the last call that passed. For total 1,000,000 that is every 3906 bytes, and
    // for total 100 every call passes.
    auto progress = [life = m_life, last](UpdaterState state, uint64_t done, uint64_t total) {
        if (last->first == state && done != total && done - last->second < std::max<uint64_t>(total / 256, 1))
            return;
        *last = {state, done};
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (life->self)
            life->self->notify(state, Progress, static_cast<double>(total), static_cast<double>(done));
    };
    job->fetchProgress = [progress](uint64_t done, uint64_t total) { progress(Download, done, total); };
    job->buildProgress = [progress](uint64_t done, uint64_t total) { progress(Decompress, done, total); };
    // The installing begins: reported as after a whole download, with the bytes fetched so far.
    job->fetched = [life = m_life](uint64_t bytes) {
        Scheduler::instance()->after(0, [life, bytes] {
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            Updater* self = life->self;
            if (self == nullptr) return;
            writeLog("Updater::decompressGame (patch)");
            ReportExtra fetched;
            fetched.bytes_fetched = self->m_fetched.load() + bytes;
            sendReport(1010, &fetched);
        });
    };
    // An earlier patch thread is joined before the member is replaced.
    if (m_patcher.joinable()) m_patcher.join();
    try {
        // The thread uses this. That holds because the destructor joins m_patcher after detaching
        // self.
        m_patcher =
            std::thread([this, job, indexPath, next = m_index] { patchStaged(job, indexPath, next); });
    } catch (const std::system_error& e) {
        writeLog("patch: cannot start its thread: %s", e.what());
        return false;
    }
    return true;
}

// Runs on the patch thread. Any reason not to patch is posted back to the scheduler as
// patchNotUsed, which falls back to the whole archive. The patch itself ends through onPatchEnded,
// also posted.
void Updater::patchStaged(const std::shared_ptr<PatchJob>& job, const std::string& installedIndexPath,
                          const std::shared_ptr<const ReleaseIndex>& next) {
    lowerCurrentThreadPriority();
    auto notUsed = [life = m_life](const std::string& why) {
        Scheduler::instance()->after(0, [life, why] {
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            if (life->self) life->self->patchNotUsed(why);
        });
    };
    ReleaseIndex installed;
    std::string problem;
    if (!readReleaseIndexFile(installedIndexPath, &installed, &problem)) {
        notUsed("the installed game's index cannot be read: " + problem);
        return;
    }
    // A quick check against the installed index. A game that is missing or has damaged files is
    // not patched.
    const InstallCheck found = checkInstall(job->gameDir, installed, CheckDepth::Quick);
    if (!found.whole()) {
        notUsed(!found.ok ? "the installed game cannot be checked: " + found.problem
                          : "the installed game differs from its index");
        return;
    }
    // The index records no file types: a game that has links is installed whole.
    for (const ReleaseEntry& e : installed.entries) {
        PathInfo info;
        if (pathInfo(job->gameDir + e.name, &info, false) && info.link) {
            notUsed("the installed " + e.name + " is a link");
            return;
        }
    }
    // planPatch compares the installed index with the next one. fullDownload means the patch would
    // cost about as much as the archive.
    job->plan = planPatch(installed, *next);
    const PatchPlan& plan = job->plan;
    if (plan.fullDownload) {
        notUsed("it would fetch " + std::to_string(plan.fetchBytes) + " of the archive's " +
                std::to_string(next->archiveSize) + " bytes");
        return;
    }
    // written sums the sizes of every file that is not Unchanged: what the staging tree needs
    // beyond links.
    uint64_t written = 0;
    size_t changed = 0;
    for (const PatchFile& f : plan.files)
        if (f.kind != PatchFileKind::Unchanged) {
            written += f.size;
            ++changed;
        }
    const InstallPaths paths = installPaths(job->gameDir);
    {
        // The life lock keeps the Updater alive while the snapshot and space checks run. A null
        // self ends the thread without posting anything.
        std::lock_guard<std::recursive_mutex> lock(m_life->mutex);
        if (m_life->self == nullptr) return;
        {
            std::lock_guard<std::mutex> snapshot(m_snapshotMutex);
            m_patching = true;
            m_toFetch = plan.fetchBytes;
        }
        m_baseBytes.store(0);
        m_downloadStartTime.store(static_cast<int64_t>(nowSeconds()));
        writeLog(
            "patch: %llu of %llu files change, %llu removed; %llu of the archive's %llu bytes to fetch in "
            "%llu ranges",
            static_cast<unsigned long long>(changed), static_cast<unsigned long long>(plan.files.size()),
            static_cast<unsigned long long>(plan.removed.size()),
            static_cast<unsigned long long>(plan.fetchBytes),
            static_cast<unsigned long long>(next->archiveSize),
            static_cast<unsigned long long>(plan.ranges.size()));
        FileUtils* fu = FileUtils::instance();
        // The folder holding the game folder. For a game path such as "/opt/l/game" this gives
        // "/opt/l/".
        const std::string parent = paths.game.substr(0, paths.game.find_last_of('/') + 1);
        uint64_t kept = 0;
        // Bytes already in the patch store from an earlier run, at most fetchBytes, need no new
        // room. With 50 MB to fetch and 20 MB kept, 30 MB are checked.
        if (fu != nullptr && fu->fileExists(job->storePath))
            kept = std::min(fu->fileSize(job->storePath), plan.fetchBytes);
        // Unchanged files are linked, not copied: only what changes takes room.
        if (!enoughSpace(Stage::Download, fu != nullptr ? fu->writableDirectory() : parent,
                         plan.fetchBytes - kept) ||
            !enoughSpace(Stage::Extract, parent, written))
            return;
    }
    // A staging folder that cannot be made is reported as a FileError result through the same path
    // as a finished patch.
    if (!prepareStaging(paths)) {
        PatchResult failed;
        failed.end = PatchEnd::FileError;
        failed.why = "the staging folder cannot be made";
        Scheduler::instance()->after(0, [life = m_life, job, failed] {
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            if (life->self) life->self->onPatchEnded(job, failed);
        });
        return;
    }
    // Blocks this thread for the whole fetch and build.
    const PatchResult result = runPatch(*job);
    Scheduler::instance()->after(0, [life = m_life, job, result] {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (life->self) life->self->onPatchEnded(job, result);
    });
}

// The snapshot is reset to a whole-archive download before fetchArchive picks the way.
void Updater::patchNotUsed(const std::string& why) {
    writeLog("patch: not used, the whole archive is fetched: %s", why.c_str());
    {
        std::lock_guard<std::mutex> snapshot(m_snapshotMutex);
        m_patching = false;
        m_toFetch = m_archiveSize;
    }
    fetchArchive();
}

// Bytes the patch fetched count whatever the end.
void Updater::onPatchEnded(const std::shared_ptr<PatchJob>& job, const PatchResult& result) {
    m_fetched += result.fetchedBytes;
    const InstallPaths paths = installPaths(gameDirectory());
    if (result.end == PatchEnd::Done) {
        writeLog("patch: staged, %llu bytes fetched, %llu kept from an earlier run",
                 static_cast<unsigned long long>(result.fetchedBytes),
                 static_cast<unsigned long long>(result.keptBytes));
        // The store is discarded only on Done, NoRanges, InstalledDiffers and NotVerified. On
        // other failures it stays for a later run.
        discardPatchStore(*job);
        checkAfterExtraction();
        return;
    }
    // Every end but Done removes the staging tree. A Stopped end then reports nothing.
    discardStaging(paths);
    if (result.end == PatchEnd::Stopped) return;
    writeLog("patch: %s: %s", patchEndName(result.end), result.why.c_str());
    switch (result.end) {
        case PatchEnd::NoRanges:
        case PatchEnd::InstalledDiffers:
            discardPatchStore(*job);
            patchNotUsed(result.why);
            break;
        case PatchEnd::NotVerified:
            discardPatchStore(*job);
            fail(Outcome::failure(FailureKind::GiveUp, Stage::Download, Reason::NotVerified, 0,
                                  "a patch chunk is not what the release index says: " + result.why));
            break;
        case PatchEnd::FetchFailed:
            // What came is kept for the next run.
            fail(Outcome::failure(FailureKind::GiveUp, Stage::Download, Reason::Transport, 0, result.why));
            break;
        case PatchEnd::NoSpace:
            fail(Outcome::failure(FailureKind::GiveUp, Stage::Extract, Reason::DiskFull, ENOSPC, result.why));
            break;
        default:
            fail(Outcome::failure(FailureKind::GiveUp, Stage::Extract, Reason::FileError, 0, result.why));
            break;
    }
}

// keptComplete needs a file of exactly the manifest's size. recordedBytes sums the per-segment
// counts a previous download recorded. firstAttempt holds only on the first archive attempt of
// this Updater.
FetchPlan Updater::fetchPlan() const {
    FileUtils* fu = FileUtils::instance();
    FetchInputs in;
    in.size = static_cast<uint64_t>(m_gameSize);
    in.hasDigest = !m_gameMd5.empty();
    in.keptComplete =
        fu != nullptr && fu->fileExists(m_gameZipPath) && fu->fileSize(m_gameZipPath) == in.size;
    for (uint64_t count : DownloadFile::recordedCounts(m_gameZipPath)) in.recordedBytes += count;
    in.firstAttempt = m_gameTotal == 1;
    in.onFallback = m_useGameSrcUrl;
    return planFetch(in);
}

// Hashing runs on its own thread with lowered priority, stopped through m_stopExtraction when the
// Updater goes away. The result is posted back to the scheduler.
void Updater::checkKeptArchive(const std::string& url) {
    writeLog("%s is already in the download folder; checking its digest", m_gameName.c_str());
    if (m_keptChecker.joinable()) m_keptChecker.join();
    try {
        m_keptChecker = std::thread([life = m_life, path = m_gameZipPath, md5 = m_gameMd5,
                                     sha256 = m_gameSha256, url, stop = &m_stopExtraction] {
            lowerCurrentThreadPriority();
            // One reading for both: a kept archive may be many gigabytes.
            const FileDigests kept = fileDigests(path, stop);
            // Without a SHA-256 in the manifest only the MD5 decides.
            const bool matches = sameDigest(kept.md5, md5) && (sha256.empty() || kept.sha256 == sha256);
            Scheduler::instance()->after(0, [life, url, matches] {
                std::lock_guard<std::recursive_mutex> lock(life->mutex);
                if (life->self) life->self->onKeptArchiveChecked(url, matches);
            });
        });
    } catch (const std::system_error& e) {
        writeLog("cannot check the kept archive: %s", e.what());
        // A thread that cannot start counts as a mismatch: the kept file is removed and downloaded
        // again.
        onKeptArchiveChecked(url, false);
    }
}

void Updater::onKeptArchiveChecked(const std::string& url, bool matches) {
    FileUtils* fu = FileUtils::instance();
    if (matches) {
        writeLog("%s matches its digest; it is not downloaded again", m_gameName.c_str());
        // The bar is shown full, since no bytes are fetched, before extraction begins.
        notify(Download, Progress, static_cast<double>(m_gameSize), static_cast<double>(m_gameSize));
        decompressGame();
        return;
    }
    writeLog("%s does not match its digest; it is downloaded again", m_gameName.c_str());
    if (fu != nullptr) fu->removeFile(m_gameZipPath);
    fetchGame(url, fetchPlan());
}

void Updater::fetchGame(const std::string& url, const FetchPlan& plan) {
    FileUtils* fu = FileUtils::instance();
    const uint64_t size = static_cast<uint64_t>(m_gameSize);
    // Without FileUtils neither room nor space is checked.
    if (fu != nullptr) {
        // What the download needs is made room for before the space is judged.
        DownloadFolder(fu->writableDirectory()).makeRoom(m_gameName, plan.bytesToFetch);
        // On too little space enoughSpace has already failed the run, and no task starts.
        if (!enoughSpace(Stage::Download, fu->writableDirectory(), plan.bytesToFetch)) return;
    }
    const std::string& md5 = m_gameMd5;
    DownloadFile* task = DownloadFile::create(
        [life = m_life](unsigned event, DownloadFile* t) {
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            if (life->self) life->self->onGameDownloadEvent(event, t);
        },
        url, m_gameZipPath, size, static_cast<unsigned>(m_downloadThread), md5);
    // Counters restart for this attempt. m_taskRecorded keeps the segment counts on disk before
    // the start, which countFetched compares against.
    m_baseBytes.store(0);
    m_downloadStartTime.store(static_cast<int64_t>(nowSeconds()));
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        m_patching = false;
        m_toFetch = m_archiveSize = size;
    }
    m_taskRecorded = DownloadFile::recordedCounts(m_gameZipPath);
    m_taskSeen.reset();
    m_task = task;
    // The tail request is set up before the task starts, so its Early holds the task's arrival
    // state from the first byte.
    if (plan.extractEarly) beginEarlyExtraction(url, task);
    task->start();
}

// Adds to m_fetched only the bytes this run fetched. On the first call, a task whose segments
// match the record in number and each hold at least the recorded count is taken to have kept them,
// and their sum is the baseline. For example, recorded {100, 200} with segments {150, 200} gives
// baseline 300, so a total of 350 adds 50. A segment below its record makes the baseline 0, so
// every byte counts.
void Updater::countFetched(const DownloadFile& task) {
    const uint64_t done = task.getDownloadedTotal();
    if (!m_taskSeen) {
        // The task kept what its record says was on disk unless a range now holds less.
        const std::vector<DownloadSegment>& segments = task.segments();
        bool kept = m_taskRecorded.size() == segments.size();
        uint64_t before = 0;
        for (size_t i = 0; kept && i < segments.size(); ++i) {
            kept = segments[i].downloaded >= m_taskRecorded[i];
            before += m_taskRecorded[i];
        }
        m_taskSeen = kept ? before : 0;
    }
    // A count that drops (the whole file again from byte 0) is fetched again from there.
    if (done > *m_taskSeen) m_fetched += done - *m_taskSeen;
    m_taskSeen = done;
}

void Updater::onGameDownloadEvent(unsigned event, DownloadFile* task) {
    // m_task is cleared on every event but progress, so a completed or failed task is never
    // cancelled later.
    if (event != kDownloadFileProgress && task == m_task) m_task = nullptr;
    countFetched(*task);
    switch (event) {
        case kDownloadFileProgress: {
            const uint64_t done = task->getDownloadedTotal();
            // m_baseBytes holds the count of the first progress event of the task.
            if (m_baseBytes.load() == 0) m_baseBytes.store(done);
            notify(Download, Progress, static_cast<double>(m_gameSize), static_cast<double>(done));
            break;
        }
        case kDownloadFileCompleted: {
            // Computed while the bytes arrived.
            const std::string& digest = task->getDigest();
            // The SHA-256 is compared only when the MD5 matches and the manifest named one. A
            // match on both, or on the MD5 alone without a SHA-256, proceeds to extraction.
            if (sameDigest(digest, m_gameMd5) && !m_gameSha256.empty() && task->getSha256() != m_gameSha256) {
                // Whole by its MD5, yet not the archive the manifest describes: this server's copy is
                // not to be trusted, another's may be.
                writeLog("downloadGame sha256 mismatch: file %s has \"%s\", manifest says \"%s\"",
                         m_gameZipPath.c_str(), task->getSha256().c_str(), m_gameSha256.c_str());
                FileUtils* fu = FileUtils::instance();
                if (fu != nullptr && fu->fileExists(m_gameZipPath)) fu->removeFile(m_gameZipPath);
                abandonEarlyExtraction();
                retryGame(Outcome::failure(FailureKind::NextServer, Stage::Download, Reason::NotVerified, 0,
                                           m_gameUrl + m_gameName + " has SHA-256 " + task->getSha256()));
                return;
            }
            if (sameDigest(digest, m_gameMd5)) {
                decompressGame();
                return;
            }
            // An MD5 mismatch removes the file and retries as Retry, while a SHA-256 mismatch
            // above is rated NextServer. In both cases any early extraction is abandoned first.
            writeLog("downloadGame md5 mismatch: file %s has \"%s\", manifest says \"%s\"",
                     m_gameZipPath.c_str(), digest.c_str(), m_gameMd5.c_str());
            FileUtils* fu = FileUtils::instance();
            if (fu != nullptr && fu->fileExists(m_gameZipPath)) fu->removeFile(m_gameZipPath);
            abandonEarlyExtraction();
            retryGame(Outcome::failure(FailureKind::Retry, Stage::Download, Reason::DigestMismatch, 0,
                                       m_gameUrl + m_gameName + " has MD5 " + digest));
            break;
        }
        case kDownloadFileFailed:
            writeLog("downloadGame failed: %s%s", m_gameUrl.c_str(), m_gameName.c_str());
            abandonEarlyExtraction();
            retryGame(task->outcome());
            break;
        default:
            break;
    }
}

// Each retry re-enters downloadGame with the same archive, so try counters rise and a loaded index
// is kept.
void Updater::retryGame(const Outcome& why) {
    const double pause =
        nextAttempt("archive download", kArchivePolicy, why, LauncherConfig::instance()->game_src_url(),
                    &m_useGameSrcUrl, &m_gameTryCount, m_gameTotal, &m_gameUrl);
    if (pause < 0) return;
    afterPause(pause, [](Updater* self) {
        self->downloadGame(self->m_gameName, self->m_gameSize, self->m_gameMd5);
    });
}

// Sends the report of bytes fetched, then hands over to a running early extraction when there is
// one. Otherwise a fresh extraction thread starts.
void Updater::decompressGame() {
    writeLog("Updater::decompressGame");
    ReportExtra fetched;
    fetched.bytes_fetched = m_fetched.load();
    sendReport(1010, &fetched);
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr) {
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Extract, Reason::FileError, 0, "no file access"));
        return;
    }
    const std::string zip = fu->fullPath(m_gameZipPath);
    if (continueEarlyExtraction(zip)) return;
    // Everything that touches many files runs here, off the UI thread: the leftover staging
    // folder's removal, the extraction, and (through UnzipDone) the flush and the exchange.
    if (m_extractor.joinable()) m_extractor.join();
    try {
        m_extractor =
            std::thread([this, zip, paths = installPaths(gameDirectory())] { extractStaged(zip, paths); });
    } catch (const std::system_error& e) {
        writeLog("can not start the extraction thread: %s", e.what());
        // A thread that cannot start goes through the same failure handling as a failed
        // extraction, on this thread.
        onDecompressEvent(UnzipFailed, 0, 0);
    }
}

// Called from worker threads. The life lock serialises events with the UI thread's work, and no
// event reaches an Updater whose self was cleared.
void Updater::deliverDecompress(uint32_t kind, uint64_t done, uint64_t total) {
    std::lock_guard<std::recursive_mutex> lock(m_life->mutex);
    if (m_life->self) onDecompressEvent(kind, done, total);
}

// Runs on the extraction thread. The opened Archive lives only in the first block, just to check
// space and total size. uncompressDir opens the file again by path.
void Updater::extractStaged(const std::string& zip, const InstallPaths& paths) {
    {
        Archive archive;
        std::string problem;
        if (!archive.open(zip, &problem)) {
            writeLog("decompressGame: %s: %s", zip.c_str(), problem.c_str());
            deliverDecompress(UnzipFailed, 0, 0);
            return;
        }
        // The new tree is staged beside the installed one, which stays until the exchange.
        FileUtils* files = FileUtils::instance();
        std::string parent = paths.game.substr(0, paths.game.find_last_of('/') + 1);
        if (!files->directoryExists(parent)) files->createDirectory(parent);
        // The lock is held for the space check and the first progress, which fail() and notify
        // reach from this thread. It is released at the end of the block, before the long
        // extraction.
        std::lock_guard<std::recursive_mutex> lock(m_life->mutex);
        if (m_life->self == nullptr || !enoughSpace(Stage::Extract, parent, archive.uncompressedTotal()))
            return;
        // Installing shows from here on, not once the first (largest) entry is done.
        onDecompressEvent(UnzipProgress, 0, archive.uncompressedTotal());
    }
    if (!prepareStaging(paths)) {
        deliverDecompress(UnzipFailed, 0, 0);
        return;
    }
    // Cleared for each run, so an earlier run's lack of space does not decide how this one's
    // failure is reported.
    m_extractionNoSpace.store(false);
    const bool ok = uncompressDir(
        zip.c_str(), (paths.staging + "/").c_str(),
        [this](uint64_t done, uint64_t total) { deliverDecompress(UnzipProgress, done, total); },
        &m_stopExtraction, &m_extractionNoSpace, m_expected.get());
    // A failure while stopping means the Updater is going away, so the staging tree is removed and
    // nothing is delivered.
    if (!ok && m_stopExtraction.load()) {
        // Nobody listens any more; the next start would remove this too.
        discardStaging(paths);
        return;
    }
    deliverDecompress(ok ? UnzipDone : UnzipFailed, 0, 0);
}

void Updater::beginEarlyExtraction(const std::string& url, DownloadFile* task) {
    const uint64_t size = static_cast<uint64_t>(m_gameSize);
    // An archive under 22 bytes cannot hold a zip end-of-central-directory record. A running
    // extractor thread also rules early extraction out.
    if (size < 22 || m_extractor.joinable()) return;
    auto early = std::make_shared<Early>();
    early->bytes = task->arrived();
    early->rewritesAtStart = early->bytes->rewrites();
    early->archiveSize = size;
    early->name = m_gameName;
    // The tail is at most kEarlyTailBytes. For a 5 MiB archive, from is 4194304 and the range
    // header asks for bytes 4194304-5242879. An archive smaller than the limit is fetched whole.
    const uint64_t length = std::min(size, kEarlyTailBytes);
    const uint64_t from = size - length;
    HTTPRequest* request = HTTPRequest::create(
        [life = m_life, early, length](int state, HTTPRequest* r) {
            if (state == kCCHTTPRequestStateRunning) return;
            std::lock_guard<std::recursive_mutex> lock(life->mutex);
            if (life->self == nullptr) return;
            if (life->self->m_tailRequest == r) life->self->m_tailRequest = nullptr;
            // The tail's bytes count as fetched whether or not it is used.
            life->self->m_fetched += early->tail.size();
            // The tail counts only as a completed 206 answer of exactly length bytes.
            life->self->onEarlyTail(early, state == kCCHTTPRequestStateCompleted &&
                                               r->getResponseCode() == 206 && early->tail.size() == length);
        },
        url, kCCHTTPRequestMethodGet);
    const std::string range = "RANGE:bytes=" + std::to_string(from) + "-" + std::to_string(size - 1);
    request->addHeader(range.c_str());
    request->setConnectTimeout(3);
    request->setTimeout(30);
    // Redirects pass. Otherwise only a 206 whose Content-Range starts at from is accepted, so a
    // server that sends the whole file or another range is refused.
    request->setResponseCheck([from](long code, const std::string& contentRange) {
        if (code >= 300 && code < 400) return true;
        unsigned long long first = 0;
        return code == 206 && std::sscanf(contentRange.c_str(), "bytes %llu-", &first) == 1 && first == from;
    });
    // Bytes beyond length are refused by returning 0. Appending needs no lock because tail is read
    // only after the final callback.
    request->setBodySink([early, length](const char* data, size_t n) -> size_t {
        if (early->tail.size() + n > length) return 0;
        early->tail.append(data, n);
        return n;
    });
    m_early = early;
    m_tailRequest = request;
    request->start();
}

// A tail for an Early that was replaced or abandoned, or one arriving while an extraction thread
// already runs, is ignored.
void Updater::onEarlyTail(const std::shared_ptr<Early>& early, bool fetched) {
    if (early != m_early || m_extractor.joinable()) return;
    if (!fetched) {
        writeLog("the end of %s could not be fetched first; extraction waits for the download",
                 m_gameName.c_str());
        // With m_early cleared, continueEarlyExtraction finds nothing and the usual extraction
        // runs after the download.
        m_early = nullptr;
        return;
    }
    try {
        m_extractor = std::thread(
            [this, early, paths = installPaths(gameDirectory())] { runEarlyExtraction(early, paths); });
    } catch (const std::system_error& e) {
        writeLog("extraction waits for the download: %s", e.what());
        m_early = nullptr;
    }
}

// Runs on the extraction thread. A 10 ms poll waits until the download has prepared its part file:
// prepared() is positive once ready and negative when the task ended first. Each later step runs
// only while why is empty, so the first reason is the one logged. The thread then waits for the UI
// thread's decision in every case, so the Early is never left without an answer.
void Updater::runEarlyExtraction(const std::shared_ptr<Early>& early, const InstallPaths& paths) {
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    while (early->bytes->prepared() == 0 && !early->stop.load()) pause();
    std::string why;
    if (early->stop.load() || early->bytes->prepared() < 0) why = "the download ended first";
    if (why.empty())
        early->archive.openArriving(early->bytes->partPath(), early->archiveSize, early->tail, &why);
    // A refused name is left to the extraction after the download, which says why.
    if (why.empty() && !acceptableNames(early->archive, false)) why = "an entry name is refused";
    if (why.empty()) {
        FileUtils* files = FileUtils::instance();
        std::string parent = paths.game.substr(0, paths.game.find_last_of('/') + 1);
        if (!files->directoryExists(parent)) files->createDirectory(parent);
        uint64_t free = 0;
        // Room for the whole archive beside the tree: the download may share the file system.
        const uint64_t needed = early->archive.uncompressedTotal() + early->archiveSize;
        if (files->freeSpace(parent, &free) && free < needed) why = "too little room to do both at once";
    }
    if (why.empty() && !prepareStaging(paths)) why = "no staging folder";
    bool extracting = false;
    if (why.empty()) {
        std::lock_guard<std::mutex> lock(early->mutex);
        // Extraction begins only if no decision was taken meanwhile. Setting opened in the same
        // lock tells continueEarlyExtraction whether there is work to compare.
        extracting = early->opened = early->decision == Early::Pending;
    } else {
        writeLog("extraction waits for the download: %s", why.c_str());
    }
    bool ok = false;
    if (extracting) {
        writeLog("extracting %s while it downloads", early->name.c_str());
        ArrivingBytes arriving;
        // Bytes count as ready only while no byte has been written twice. After a rewrite every
        // read waits until stop ends the extraction.
        arriving.ready = [early](uint64_t from, uint64_t to) {
            // Bytes written twice may differ from what was read: the work counts for nothing then.
            return early->bytes->rewrites() == early->rewritesAtStart && early->bytes->has(from, to);
        };
        arriving.wait = pause;
        ok = extractArchive(
            early->archive, paths.staging + "/",
            [this, &early](uint64_t done, uint64_t total) {
                // Calls come one at a time. Until the decompression begins they are only counted:
                // the download is shown until its last byte is in.
                {
                    std::lock_guard<std::mutex> lock(early->mutex);
                    early->done = done;
                    // Before Continue, progress is only stored. The download's progress owns the
                    // bar until then.
                    if (early->decision != Early::Continue) return;
                }
                deliverDecompress(UnzipProgress, done, total);
            },
            &early->stop, &arriving, &m_extractionNoSpace, m_expected.get());
    }
    std::unique_lock<std::mutex> lock(early->mutex);
    early->changed.wait(lock, [&] { return early->decision != Early::Pending; });
    const Early::Decision decision = early->decision;
    const std::string zip = early->zip;
    lock.unlock();
    // Continue is given only with opened set, so StartOver covers every case where no early work
    // exists. The finished archive is then extracted from scratch on this same thread.
    if (decision == Early::StartOver) {
        if (extracting) writeLog("extraction starts over from the finished archive");
        extractStaged(zip, paths);  // makes the staging folder afresh
    } else if (decision == Early::Continue && !early->stop.load()) {
        // When every entry finished before the decompression began, this is its only progress.
        deliverDecompress(UnzipProgress, early->done, early->archive.uncompressedTotal());
        deliverDecompress(ok ? UnzipDone : UnzipFailed, 0, 0);
    } else if (extracting) {
        discardStaging(paths);  // abandoned, or the Updater is going away
    }
}

// Called on the UI thread once the archive matched its digest. It returns false when there is no
// early extraction thread, so decompressGame starts its own. When it returns true, the waiting
// thread finishes the job.
bool Updater::continueEarlyExtraction(const std::string& zip) {
    if (m_tailRequest) m_tailRequest->cancel();
    m_tailRequest = nullptr;
    if (!m_early) return false;
    Early& early = *m_early;
    // m_early without a thread means the tail never arrived or no thread started. Nothing waits
    // for a decision, so the Early is simply dropped.
    if (!m_extractor.joinable()) {
        abandonEarlyExtraction();  // the end was never fetched: no thread waits
        return false;
    }
    std::lock_guard<std::mutex> lock(early.mutex);
    bool same = false;
    // Early work is kept only if it began, no byte was rewritten, and the finished archive's
    // entries equal the directory read from the tail field by field. The comparison runs under
    // early.mutex, so progress calls from the extraction wait meanwhile.
    if (early.opened && early.bytes->rewrites() == early.rewritesAtStart) {
        // The fetched directory must be the one of the archive that matched its digest.
        Archive finished;
        std::string problem;
        same = finished.open(zip, &problem) && finished.entries() == early.archive.entries();
    }
    early.zip = zip;
    early.decision = same ? Early::Continue : Early::StartOver;
    // stop is raised only for StartOver. Under Continue the extraction runs on to its end.
    if (!same) early.stop.store(true);
    early.changed.notify_all();
    if (same) {
        writeLog("uncompressDir unzOpen 1");
        // What was extracted while the archive arrived is installing progress from now on.
        onDecompressEvent(UnzipProgress, early.done, early.archive.uncompressedTotal());
    }
    return true;
}

// After abandon() the extraction thread removes whatever it staged. The thread itself is joined
// later, by the next extraction or the destructor.
void Updater::abandonEarlyExtraction() {
    if (m_tailRequest) m_tailRequest->cancel();
    m_tailRequest = nullptr;
    if (m_early) m_early->abandon();
    m_early = nullptr;
}

// Returns true when space cannot be judged (no FileUtils or no free-space reading). On false the
// run has been failed at stage. For 10 GB needed and 7 GB free the outcome names the 3 GB missing.
bool Updater::enoughSpace(Stage stage, const std::string& path, uint64_t needed) {
    FileUtils* fu = FileUtils::instance();
    uint64_t free = 0;
    if (fu == nullptr || !fu->freeSpace(path, &free) || free >= needed) return true;
    writeLog("not enough disk space in %s: %llu bytes needed, %llu free", path.c_str(),
             static_cast<unsigned long long>(needed), static_cast<unsigned long long>(free));
    fail(Outcome::failure(FailureKind::GiveUp, stage, Reason::DiskFull, 0,
                          std::to_string(needed - free) + " bytes short in " + path));
    return false;
}

// UnzipDone checks the staged tree, and progress is passed through. A failure always removes the
// staging tree first.
void Updater::onDecompressEvent(uint32_t kind, uint64_t done, uint64_t total) {
    switch (kind) {
        case UnzipDone:
            checkAfterExtraction();
            break;
        case UnzipProgress:
            notify(Decompress, Progress, static_cast<double>(total), static_cast<double>(done));
            break;
        case UnzipFailed: {
            const InstallPaths paths = installPaths(gameDirectory());
            discardStaging(paths);
            FileUtils* fu = FileUtils::instance();
            // The causes are checked in order. A content mismatch removes the archive and fails
            // NotVerified. A lack of space keeps the archive. Anything else removes it as damaged.
            if (m_expected && m_expected->mismatch.load()) {
                // Sound by its digests, yet not the files the index vouches for.
                if (fu != nullptr && fu->fileExists(m_gameZipPath)) fu->removeFile(m_gameZipPath);
                fail(Outcome::failure(FailureKind::GiveUp, Stage::Extract, Reason::NotVerified, 0,
                                      m_gameName + " holds files that differ from its release index"));
                break;
            }
            if (m_extractionNoSpace.load()) {
                // The archive is sound: it stays, and the next start with room installs it.
                uint64_t free = 0;
                const std::string parent = paths.game.substr(0, paths.game.find_last_of('/') + 1);
                const bool told = fu != nullptr && fu->freeSpace(parent, &free);
                fail(Outcome::failure(
                    FailureKind::GiveUp, Stage::Extract, Reason::DiskFull, ENOSPC,
                    "the game folder's file system ran out of blocks or inodes while " + m_gameName +
                        " was extracted (" +
                        (told ? std::to_string(free) + " bytes free after" : "free space unknown") +
                        "); the archive is kept"));
                break;
            }
            if (fu != nullptr && fu->fileExists(m_gameZipPath)) fu->removeFile(m_gameZipPath);
            fail(Outcome::failure(FailureKind::GiveUp, Stage::Extract, Reason::ArchiveDamaged, 0,
                                  m_gameZipPath + " could not be extracted"));
            break;
        }
        default:
            break;
    }
}

// The staged "version" file, read as "1.0.0" when it is missing, must equal the offered version.
// Then the index must be whole in the staging tree, and the tree is exchanged with the installed
// one. Every refusal removes the staging tree.
void Updater::checkAfterExtraction() {
    const InstallPaths paths = installPaths(gameDirectory());
    FileUtils* fu = FileUtils::instance();
    const std::string versionPath = paths.staging + "/version";
    const std::string staged =
        fu != nullptr && fu->fileExists(versionPath) ? fu->readText(versionPath) : std::string("1.0.0");
    if (staged != m_svrVer) {
        writeLog("version after extraction \"%s\" differs from \"%s\"", staged.c_str(), m_svrVer.c_str());
        discardStaging(paths);
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Install, Reason::VersionMismatch, 0,
                              "extracted \"" + staged + "\", offered \"" + m_svrVer + "\""));
        return;
    }
    if (m_index) {
        // The extraction checked every file it wrote; what the index names and the archive lacked is
        // found here.
        const InstallCheck staged = checkInstall(paths.staging + "/", *m_index, CheckDepth::Quick);
        if (!staged.whole()) {
            const std::string first = !staged.ok                ? staged.problem
                                      : !staged.missing.empty() ? "missing " + staged.missing.front()
                                                                : "damaged " + staged.damaged.front();
            writeLog("the extracted game differs from its release index: %s", first.c_str());
            discardStaging(paths);
            // The archive is removed too, since it holds files that do not match the index.
            if (fu != nullptr && fu->fileExists(m_gameZipPath)) fu->removeFile(m_gameZipPath);
            fail(Outcome::failure(FailureKind::GiveUp, Stage::Install, Reason::NotVerified, 0,
                                  "the extracted game differs from its release index: " + first));
            return;
        }
    }
    if (!putStagingInPlace(paths)) {
        discardStaging(paths);
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Install, Reason::FileError, 0,
                              "the new game could not be put in place"));
        return;
    }
    // Once the tree is in place, the local version is read from the new tree and the new index is
    // kept for later patches and checks. The download folder keeps only this archive.
    readLocalVersion();
    keepInstalledIndex();
    if (fu != nullptr) DownloadFolder(fu->writableDirectory()).keepOnly(m_gameName);
    finish();
}

// Leaves on disk either the index of the game just installed or none at all.
void Updater::keepInstalledIndex() {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr) return;
    const std::string path = fu->writableDirectory() + installedIndexName(gameDirectory());
    std::string problem;
    if (m_index) {
        if (!writeReleaseIndexFile(path, *m_index, &problem)) {
            // An older index left in its place would describe the game just replaced.
            writeLog("cannot keep the installed game's index: %s", problem.c_str());
            if (fu->fileExists(path)) fu->removeFile(path);
        }
    } else if (fu->fileExists(path)) {
        // It describes the game that was just replaced.
        fu->removeFile(path);
    }
}

// Filled by the checker thread and read on the scheduler's thread. Each handoff goes through a
// scheduler post, so no field is used by both at once.
struct Updater::InstalledCheck {
    std::string gameDir;
    ReleaseIndex index;
    std::string problem;  // the index could not be read
    InstallCheck found;
    // Its name is cleared when the manifest has no entry for the installed version, and
    // onInstalledChecked then refuses the repair.
    ManifestDecision entry;  // the installed version's archive, for the repair
    InstallRepair repair;
};

// Returns false when there is nothing to check, or no thread, and the caller then finishes. True
// means onInstalledChecked will finish, repair or fail the run.
bool Updater::checkInstalledGame(const std::string& manifest) {
    FileUtils* fu = FileUtils::instance();
    if (fu == nullptr) return false;
    const std::string indexPath = fu->writableDirectory() + installedIndexName(gameDirectory());
    if (!fu->fileExists(indexPath)) return false;
    auto check = std::make_shared<InstalledCheck>();
    check->gameDir = gameDirectory();
    if (!readGameEntry(manifest, m_curVer, &check->entry)) check->entry.name.clear();
    // An earlier checker is joined before the member is replaced.
    if (m_installChecker.joinable()) m_installChecker.join();
    try {
        m_installChecker = std::thread([life = m_life, check, indexPath] {
            lowerCurrentThreadPriority();
            if (readReleaseIndexFile(indexPath, &check->index, &check->problem))
                check->found = checkInstall(check->gameDir, check->index, CheckDepth::Quick);
            Scheduler::instance()->after(0, [life, check] {
                std::lock_guard<std::recursive_mutex> lock(life->mutex);
                if (life->self) life->self->onInstalledChecked(check);
            });
        });
    } catch (const std::system_error& e) {
        writeLog("cannot check the installed game: %s", e.what());
        return false;
    }
    return true;
}

// An unreadable index finishes with the game as it is, and a whole game finishes. A game that
// could not be checked fails. Missing or damaged files are repaired from the installed version's
// archive by byte ranges.
void Updater::onInstalledChecked(const std::shared_ptr<InstalledCheck>& check) {
    if (!check->problem.empty()) {
        // Nothing vouches for the files then; the game stays as it was found.
        writeLog("the installed game's index cannot be read: %s", check->problem.c_str());
        finish();
        return;
    }
    const InstallCheck& found = check->found;
    if (found.whole()) {
        finish();
        return;
    }
    if (!found.ok) {
        writeLog("the installed game could not be checked: %s", found.problem.c_str());
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Install, Reason::NotVerified, 0,
                              "the installed game could not be checked: " + found.problem));
        return;
    }
    writeLog("the installed game lacks %llu files and has %llu of the wrong size; they are repaired",
             static_cast<unsigned long long>(found.missing.size()),
             static_cast<unsigned long long>(found.damaged.size()));
    // The manifest's archive of the installed version must have the size the installed index
    // describes; otherwise its ranges would not match the index.
    if (check->entry.name.empty() || static_cast<uint64_t>(check->entry.size) != check->index.archiveSize) {
        const std::string why = "the manifest names no archive of the installed version " + m_curVer;
        writeLog("the installed game cannot be repaired: %s", why.c_str());
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Install, Reason::NotVerified, 0,
                              "the installed game differs from its index and " + why));
        return;
    }
    std::vector<ArchiveRangeFetch> sources{
        countedRanges(httpArchiveRanges(m_gameUrl + check->entry.name, &m_stopExtraction), &m_fetched)};
    const std::string& fallback = LauncherConfig::instance()->game_src_url();
    if (!fallback.empty() && fallback != m_gameUrl)
        sources.push_back(
            countedRanges(httpArchiveRanges(fallback + check->entry.name, &m_stopExtraction), &m_fetched));
    // The thread that posted this callback has ended or is ending, so the join waits only for it
    // to exit.
    if (m_installChecker.joinable()) m_installChecker.join();
    try {
        m_installChecker = std::thread([life = m_life, check, sources = std::move(sources)] {
            check->repair = repairInstall(check->gameDir, check->index, check->found, sources);
            Scheduler::instance()->after(0, [life, check] {
                std::lock_guard<std::recursive_mutex> lock(life->mutex);
                if (life->self) life->self->onInstalledRepaired(check);
            });
        });
    } catch (const std::system_error& e) {
        writeLog("cannot repair the installed game: %s", e.what());
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Install, Reason::FileError, 0,
                              "the repair could not start"));
    }
}

// A whole repair finishes the run. Otherwise the installed version's whole archive is downloaded
// like a missing game's, with its own digests and index.
void Updater::onInstalledRepaired(const std::shared_ptr<InstalledCheck>& check) {
    if (check->repair.whole()) {
        writeLog("the installed game is repaired: %llu files written anew",
                 static_cast<unsigned long long>(check->repair.mended.size()));
        finish();
        return;
    }
    writeLog("the repair left %llu files as they were (%s); the installed version is installed again",
             static_cast<unsigned long long>(check->repair.failed.size()),
             check->repair.failed.front().c_str());
    // The whole archive then, as for a game that is missing: with its digests and index.
    const ManifestDecision& entry = check->entry;
    if (LauncherConfig::instance()->requires_signature() && entry.sha256.empty()) {
        fail(Outcome::failure(FailureKind::GiveUp, Stage::Manifest, Reason::NotVerified, 0,
                              "the signed manifest names no sha256 for the installed version's archive"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_snapshotMutex);
        // checkAfterExtraction compares the staged version with m_svrVer, so the offered version
        // becomes the installed one.
        m_svrVer = m_curVer;
    }
    m_gameSha256 = entry.sha256;
    m_indexName = entry.indexName;
    m_indexSize = entry.indexSize;
    m_indexSha256 = entry.indexSha256;
    downloadGame(entry.name, entry.size, entry.md5);
}

// The report and install time are written before the optional pause. A failure during the pause
// still wins, since announceFinish then finds m_ended set.
void Updater::finish() {
    ReportExtra fetched;
    fetched.bytes_fetched = m_fetched.load();
    sendReport(1012, &fetched);
    writeInstallTime();
    if (m_finishPause <= 0) {
        announceFinish();
        return;
    }
    // The full bar stays a moment before the window moves on; the pause holds no thread.
    writeLog("the finish waits %.1f s for the full bar", m_finishPause);
    Scheduler::instance()->after(m_finishPause, [life = m_life] {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (life->self) life->self->announceFinish();
    });
}

// The exchange lets the Finish notification out only when no failure or earlier finish has ended
// the run.
void Updater::announceFinish() {
    if (m_ended.exchange(true, std::memory_order_acq_rel)) return;
    notify(Finish, Ok, 0, 0);
}

}  // namespace veltrano
