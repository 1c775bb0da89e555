#pragma once
// Brings the installed game up to the version the update server offers: manifest, ranged
// download with digest check, extraction, version re-check. One run per process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/Outcome.h"
#include "update/FetchPlan.h"
#include "update/RetryPlan.h"

namespace veltrano {

class HTTPRequest;
class DownloadFile;
struct InstallPaths;
class InstallTurn;
struct ReleaseIndex;
struct ExpectedContent;
struct PatchJob;
struct PatchResult;

class Updater {
public:
    // First callback argument. Nothing is sent when a phase begins: a receiver that has seen
    // nothing yet is in CheckVersion.
    enum UpdaterState : int { CheckVersion = 0, Download = 1, Decompress = 2, Finish = 3 };

    // Second callback argument. Codes above 1100 end the run and double as report data types.
    enum UpdaterCode : int {
        Ok = 0,
        // doubles: (total, done): bytes to fetch and fetched while downloading, uncompressed bytes
        // while installing
        Progress = 1,
        VerFileFailed = 1101,
        DownloadFailed = 1102,
        DecompressFailed = 1106,
        VersionMismatch = 1113,
        // "game_dir" is empty, absolute or climbs out of the launcher directory; nothing was
        // downloaded or removed.
        GameDirInvalid = 1120,
        // The download folder or the game folder's file system can not hold what comes next;
        // nothing was removed.
        NoDiskSpace = 1121,
        // The manifest's signature, the archive's or index's SHA-256, or an extracted file's SHA-256
        // did not check out; nothing installed was touched.
        NotVerified = 1122,
    };

    // Called from the UI thread and, during extraction, from the extraction thread: a receiver
    // must only store the values (or hand them over thread-safely).
    using Callback = std::function<void(UpdaterState, UpdaterCode, double, double)>;

    // The one updater of the process, created on first use on the UI thread; never destroyed.
    static Updater* instance();

    // Tests and tools may run their own updater. Deleting it (on the UI thread) stops its transfers
    // and silences every later callback; an extraction in progress is stopped, its staging folder
    // removed, and its thread joined (an exchange already running is finished first).
    Updater();
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Begins the run and returns at once: stale game processes are ended on a worker thread while
    // the version request travels, and its answer is taken at the first Scheduler tick after that
    // (or the run has ended at once on a bad configuration).
    void start();
    void downloadVerFile();
    void downloadGame(const std::string& name, int64_t size, const std::string& md5);
    void decompressGame();

    // Reads the game directory's version file into m_curVer ("1.0.0" when missing); returns
    // whether the file existed.
    bool readLocalVersion();
    // Launcher directory + "/" + game_dir + "/".
    std::string gameDirectory() const;
    // True once the run has produced its one outcome (Finish/Ok or a code above 1100).
    bool ended() const { return m_ended.load(std::memory_order_acquire); }

    // Called on the starting thread once stale game processes are ended, before the version check
    // may begin: lets a test hold a run there. Empty by default.
    static void setStarterPauseForTesting(std::function<void()> pause);

    // Manifest response handling; public so that it can be driven without a server.
    void handleManifest(const std::string& body);

    // Set before start(); nullptr silences the run.
    void setCallback(Callback callback);
    // How long the finish waits after the last progress, for a window to show its full bar; none
    // by default. Set before start().
    void setFinishPause(double seconds) { m_finishPause = seconds; }

    // What the window, the terminal runner and tests may read while the run goes on, from any thread.
    struct Snapshot {
        // For the speed display: bytes/s = (downloaded - baseBytes) / max(1, now - downloadStartTime).
        int64_t downloadStartTime = 0;
        uint64_t baseBytes = 0;
        std::string curVer;
        std::string svrVer;
        bool noLocalVersion = false;
        int32_t downloadThread = 10;
        // What this run fetches: a patch fetches only byte ranges of the archive (toFetch of
        // archiveSize bytes), a full download the whole archive (toFetch == archiveSize).
        bool patching = false;
        uint64_t toFetch = 0;
        uint64_t archiveSize = 0;
        // Bytes received from the update servers in this run so far (manifest, index, archive).
        uint64_t fetched = 0;
        bool ended = false;
        Outcome outcome;  // the run's end once ended: ok, or why it failed
    };
    Snapshot snapshot() const;

    // The callback code and state an outcome ends a run with; reports and exit statuses follow the code.
    static UpdaterCode codeFor(const Outcome& outcome);
    static UpdaterState stateFor(const Outcome& outcome);

private:
    Callback m_callback;
    uint32_t m_verTryCount = 0;
    uint32_t m_gameTryCount = 0;
    std::atomic<int64_t> m_downloadStartTime{0};
    std::atomic<uint64_t> m_baseBytes{0};
    std::string m_curVer;
    std::string m_svrVer;
    std::string m_gameZipPath;
    std::string m_gameMd5;
    std::string m_gameSha256;  // from the manifest; empty when it names none
    // With update_public_key: the manifest waiting for its signature, and whether the pair was
    // already fetched once more after a signature that did not check out.
    std::string m_unverifiedManifest;
    // The release index the manifest names beside the archive, and once fetched and checked, its
    // content; kept in the download folder when its game is installed.
    std::string m_indexName;
    int64_t m_indexSize = 0;
    std::string m_indexSha256;
    std::shared_ptr<const ReleaseIndex> m_index;
    HTTPRequest* m_indexRequest = nullptr;  // until its final callback
    // The index's digests for the extraction to check each file against as it writes it; set with
    // m_index, before any extraction starts.
    std::shared_ptr<ExpectedContent> m_expected;
    bool m_signatureRefetched = false;
    std::string m_gameName;
    int64_t m_gameSize = 0;
    int32_t m_downloadThread = 10;
    bool m_noLocalVersion = false;
    bool m_useVerSrcUrl = false;
    std::string m_verUrl;
    bool m_useGameSrcUrl = false;
    std::string m_gameUrl;
    // Attempts of each phase on either server, for the pause before the next one.
    uint32_t m_verTotal = 0;
    uint32_t m_gameTotal = 0;
    double m_finishPause = 0;
    // Guards what snapshot() copies that is not atomic.
    mutable std::mutex m_snapshotMutex;
    Outcome m_outcome;
    bool m_patching = false;
    uint64_t m_toFetch = 0;
    uint64_t m_archiveSize = 0;
    std::atomic<uint64_t> m_fetched{0};
    // The archive transfer's counts on disk before it (from its record), and the count last seen.
    std::vector<uint64_t> m_taskRecorded;
    std::optional<uint64_t> m_taskSeen;
    void countFetched(const DownloadFile& task);

    void notify(UpdaterState state, UpdaterCode code, double a, double b);
    // A finished version request, kept apart from the request, which is gone after its callback.
    struct VerAnswer {
        bool signature = false;  // the answer for the manifest's .minisig
        int state = 0;
        long code = 0;
        std::string body;
        int errorCode = 0;
        std::string errorMessage;
    };
    // The manifest, or with signature its .minisig beside it.
    void sendVerRequest(bool signature = false);
    void onVerFileAnswer(const VerAnswer& answer);
    void onSignatureAnswer(const VerAnswer& answer);
    void onGameDownloadEvent(unsigned event, DownloadFile* task);
    void onDecompressEvent(uint32_t kind, uint64_t done, uint64_t total);
    // After a failed attempt: the same server again after a pause, the fallback, or the end.
    void retryVerFile(const Outcome& why);
    void retryGame(const Outcome& why);
    // The decision after a failed attempt of a phase, logged; switches to the fallback when it says
    // so. The pause before the next attempt, or -1 once the run has ended.
    double nextAttempt(const char* what, const ServerPolicy& policy, const Outcome& why,
                       const std::string& fallback, bool* onFallback, uint32_t* tries, uint32_t total,
                       std::string* url);
    // Runs a step of this run on the UI thread after a jittered pause, holding no thread meanwhile.
    void afterPause(double seconds, std::function<void(Updater*)> step);
    void announceFinish();
    void checkAfterExtraction();
    // The verified index of the game just installed goes to the download folder; without one, the
    // index of the game it replaced goes.
    void keepInstalledIndex();
    // With the game up to date: its files' names and sizes against the index kept at its install, on a
    // thread of their own, then a repair of what differs by range requests before the game is ready.
    // False when there is nothing to check against (the run finishes as before).
    bool checkInstalledGame(const std::string& manifest);
    struct InstalledCheck;
    void onInstalledChecked(const std::shared_ptr<InstalledCheck>& check);
    void onInstalledRepaired(const std::shared_ptr<InstalledCheck>& check);
    void finish();
    // False (and the run ended with NoDiskSpace) when the file system holding path has less
    // than needed bytes free.
    bool enoughSpace(Stage stage, const std::string& path, uint64_t needed);
    // What is on disk decides how the archive is had.
    FetchPlan fetchPlan() const;
    // The release index first, when the manifest names one; then the archive.
    void fetchIndex();
    void onIndexAnswer(int state, long code, const std::string& bytes, int errorCode,
                       const std::string& error);
    void fetchArchive();
    // A patch instead of the whole archive, when the installed game has a verified index: planned,
    // fetched and staged on a thread of its own. False when no patch is tried (the archive is fetched).
    bool beginPatch();
    void patchStaged(const std::shared_ptr<PatchJob>& job, const std::string& installedIndexPath,
                     const std::shared_ptr<const ReleaseIndex>& next);
    void onPatchEnded(const std::shared_ptr<PatchJob>& job, const PatchResult& result);
    void patchNotUsed(const std::string& why);
    // The transfer of the archive, once no archive already on disk could serve.
    void fetchGame(const std::string& url, const FetchPlan& plan);
    // A complete archive of this name is already in the download folder (kept from a run that could
    // not finish): its digest is checked on a thread of its own before it is downloaded again.
    void checkKeptArchive(const std::string& url);
    void onKeptArchiveChecked(const std::string& url, bool matches);
    // Ends the run with the code the outcome calls for, at most once.
    void fail(const Outcome& why);
    // Extraction into the staging folder, then (through UnzipDone) the check and the exchange; on
    // the extraction thread.
    void extractStaged(const std::string& zip, const InstallPaths& paths);
    void deliverDecompress(uint32_t kind, uint64_t done, uint64_t total);

    // An extraction that begins while the archive still arrives (see Updater.cpp).
    struct Early;
    void beginEarlyExtraction(const std::string& url, DownloadFile* task);
    void onEarlyTail(const std::shared_ptr<Early>& early, bool fetched);
    void runEarlyExtraction(const std::shared_ptr<Early>& early, const InstallPaths& paths);
    // Hands the decompression to the early extraction's thread; false when there is none.
    bool continueEarlyExtraction(const std::string& zip);
    void abandonEarlyExtraction();

    std::atomic<bool> m_ended{false};
    int m_pauseId = -1;  // the pending step after a pause
    // Callbacks reach the Updater through this only while it exists; the lock also lets the
    // destructor wait for an extraction callback that is running.
    struct Life {
        std::recursive_mutex mutex;
        Updater* self = nullptr;
    };
    std::shared_ptr<Life> m_life;
    HTTPRequest* m_verRequest = nullptr;  // until its final callback
    // The first version request starts with the run; its answer is held until the check begins.
    bool m_holdVerAnswer = false;
    std::optional<VerAnswer> m_heldVerAnswer;
    HTTPRequest* m_tailRequest = nullptr;  // the archive's end, for the early extraction
    std::shared_ptr<Early> m_early;
    DownloadFile* m_task = nullptr;  // until its final event
    std::thread m_starter;           // takes the install lock, tidies, ends stale game processes
    // The game folder's install lock, held from the start until the Updater goes.
    std::unique_ptr<InstallTurn> m_installTurn;
    std::thread m_extractor;       // extraction, then the exchange
    std::thread m_keptChecker;     // the digest of an archive kept from an earlier run
    std::thread m_installChecker;  // the installed game against its index, and its repair
    std::thread m_patcher;         // plans, fetches and stages a patch
    bool m_patchTried = false;     // at most one patch per run; after it, the whole archive
    std::atomic<bool> m_stopExtraction{false};
    // Set when the extraction failed for want of blocks or inodes rather than a damaged archive.
    std::atomic<bool> m_extractionNoSpace{false};
};

}  // namespace veltrano
