// veltrano-update: the launcher without its window. Same launcher.cfg, log, launch options and
// reports; runs the update to its outcome and optionally hands a login over to start the game.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/CVeltranoApp.h"
#include "app/LaunchParams.h"
#include "app/StartupSteps.h"
#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "game/Game.h"
#include "net/HTTPRequest.h"
#include "net/Scheduler.h"
#include "platform/CommandLine.h"
#include "platform/Console.h"
#include "platform/Desktop.h"
#include "platform/File.h"
#include "platform/FileUtils.h"
#include "platform/SingleInstance.h"
#include "report/Report.h"
#include "runner/RunProgress.h"
#include "update/DownloadFolder.h"
#include "update/Install.h"
#include "update/InstallCheck.h"
#include "update/Manifest.h"
#include "update/ReleaseIndex.h"
#include "update/Updater.h"
#include "util/Encoding.h"

using namespace veltrano;

namespace {

// Printed to standard output by --help, and to standard error after the problem line whenever an
// argument is refused.
const char kUsage[] =
    "Usage: veltrano-update [options] [--token=T] [--source=S] [--serverid=V] [--fcext=F] [--noicon=USER]\n"
    "\n"
    "Brings the game of a launcher directory up to the version its update server offers, exactly as the\n"
    "launcher window does (same launcher.cfg, log, reports and download folder), and shows the progress.\n"
    "\n"
    "Options:\n"
    "  --dir DIR             launcher directory holding launcher.cfg (default: this program's folder)\n"
    "  --login JSON          after a successful update, hand this login message over as the web page's\n"
    "                        AppLogin does, which starts the game with uid, game token and callback\n"
    "                        info: a JSON object with an integer \"uid\" and, if any, a text\n"
    "                        \"callback_info\"; any other message is refused as bad usage\n"
    "  --json                one JSON object per line on standard output (events: phase, progress,\n"
    "                        result, game) instead of text\n"
    "  --interval SECONDS    time between plain progress lines when output is not a terminal (default 1)\n"
    "  --stall-timeout SEC   give up when the download received less than 1 KiB/s, or nothing else\n"
    "                        changed, for this long (default 300); when given, also the time after\n"
    "                        which one transfer receiving less than 1 KiB/s is ended as stalled and\n"
    "                        tried again (default 5)\n"
    "  --max-download-speed KIB  cap the game download at KIB KiB/s in all (0: none; wins over\n"
    "                        launcher.cfg's \"max_download_speed\")\n"
    "  --download-dir DIR    where the archive and its pieces are kept (default: the launcher's folder\n"
    "                        under $XDG_DATA_HOME, shared with the window, so either resumes the other)\n"
    "  --verbose             copy the launcher's log lines to standard error\n"
    "  --verify              instead of updating, compare every installed file with the index of the\n"
    "                        installed version kept in the download folder (size and SHA-256), and\n"
    "                        print \"missing NAME\", \"damaged NAME\" and \"unexpected NAME\" lines\n"
    "  --repair              the same check, then fetch only the missing and damaged files' bytes\n"
    "                        from the installed version's archive and remove unexpected files; an\n"
    "                        installed version the server no longer offers is left alone (update first)\n"
    "  -h, --help            this text\n"
    "\n"
    "Options of the form --name=value that the launcher itself takes (--token, --source, --serverid,\n"
    "--fcext, --winid, --noicon) are used as the launcher uses them and passed on to the game.\n"
    "\n"
    "On a terminal the progress is one refreshing line: phase, percent, amount, speed and time left.\n"
    "\n"
    "Exit status:\n"
    "   0  the game is up to date (and, with --login, the game was started)\n"
    "   1  bad usage\n"
    "   2  launcher.cfg missing or not a JSON object\n"
    "   3  no usable version manifest (code 1101)\n"
    "   4  no download with a matching digest (code 1102)\n"
    "   5  the archive could not be extracted (code 1106)\n"
    "   6  the installed version differs from the offered one (code 1113)\n"
    "   7  \"game_dir\" is not a dedicated sub-directory (code 1120)\n"
    "   8  the login was handed over but the game did not start\n"
    "   9  the download stalled, or nothing happened, for the stall timeout\n"
    "  10  another launcher is running\n"
    "  11  the update engine ended with an outcome this program does not know (an internal fault)\n"
    "  12  not enough free disk space for the download or the installation (code 1121)\n"
    "  13  the update could not be verified (code 1122)\n"
    "  14  the installed game differs from its index (--verify found differences, or --repair could\n"
    "      not mend them all)\n"
    "  15  no verified index of the installed game (--verify, --repair)\n"
    "\n"
    "A closed or failing standard output only ends the display, never the update.\n";

// Values the Updater's callback hands to the loop; the callback also runs on the extraction thread.
struct Shared {
    // Guards every other field: the callback writes them from the engine's threads, and the loop
    // copies all of them in one locked step so it never sees a state from one call with a count
    // from another.
    std::mutex mutex;
    // Starts as the phase main prints before starting the engine, so the loop has nothing new to
    // show until the engine moves on.
    int state = Updater::CheckVersion;
    // Stays -1 until the first callback; the loop takes it as the outcome only once ended is set.
    int code = -1;
    double total = 0;
    double done = 0;
    // Starts with bit 0 set, for the phase already shown. The state is masked with 3 before
    // shifting, so only bits 0..3 are ever set.
    unsigned phasesSeen = 1;  // bit per state, so a phase passed between two looks is still shown
    // Set by the first callback whose code is not Progress; from then on the loop treats code as
    // the final outcome.
    bool ended = false;
};

// Tty redraws one line in place, Plain prints one text line per change, and Json prints one object
// per line; main picks Json when asked, else Tty when standard output is a terminal.
enum class Mode { Tty, Plain, Json };

// Every display method returns at once after standard output is gone. Each write is flushed, and a
// failed flush closes the display for good. lineOpen_ tracks a terminal line left without its
// newline, so that the next full line starts on its own row.
class Output {
public:
    // Without out (no standard output) nothing is shown.
    Output(FILE* out, Mode mode, double interval)
        : out_(out), closed_(out == nullptr), mode_(mode), interval_(interval) {}

    // Each mode flushes right away, so a script or terminal sees the new phase before any progress
    // for it.
    void phase(int state) {
        if (closed_) return;
        if (mode_ == Mode::Json) {
            std::fprintf(out_, "{\"event\":\"phase\",\"phase\":\"%s\"}\n", phaseName(state));
            flush();
        } else if (mode_ == Mode::Plain) {
            std::fprintf(out_, "%s\n", phaseName(state));
            flush();
        } else {
            // Carriage return plus erase-to-end-of-line overwrites the current row. No newline is
            // written, so later progress text replaces the phase name on the same row.
            std::fprintf(out_, "\r\033[K%s", phaseName(state));
            flush();
            lineOpen_ = true;
        }
    }

    // Throttled: a terminal line 5 times a second, JSON 4 times, plain lines every interval.
    void progress(const ProgressView& view, double now, bool force) {
        if (closed_) return;
        // Minimum seconds between two shown lines. For example, Plain with --interval 2 prints at
        // most one line every 2 s. Because last_ starts far in the past, the first call always
        // passes.
        double every = mode_ == Mode::Tty ? 0.2 : mode_ == Mode::Json ? 0.25 : interval_;
        if (!force && now - last_ < every) return;
        // Logs and scripts get a line only when something changed.
        std::string text = mode_ == Mode::Json ? progressJson(view) : progressText(view);
        // A terminal line is redrawn even when unchanged. Plain and Json skip a text equal to the
        // last one shown, so a hung transfer does not fill a log with copies. force skips both
        // this check and the throttle.
        if (!force && mode_ != Mode::Tty && text == lastText_) return;
        // Remembered only when something is written, so a skipped duplicate does not push back the
        // next allowed time.
        lastText_ = text;
        last_ = now;
        if (mode_ == Mode::Tty) {
            std::fprintf(out_, "\r\033[K%s", progressText(view).c_str());
            lineOpen_ = true;
        } else if (mode_ == Mode::Json) {
            std::fprintf(out_, "%s\n", progressJson(view).c_str());
        } else {
            std::fprintf(out_, "%s\n", progressText(view).c_str());
        }
        flush();
    }

    // In text mode, an Ok outcome prints "finished: …" and any other outcome prints "failed
    // (code): …". JSON carries both the engine code and the exit status, so scripts need not map
    // codes themselves.
    void result(int code, int status) {
        if (closed_) return;
        if (mode_ == Mode::Json) {
            std::fprintf(out_, "{\"event\":\"result\",\"code\":%d,\"status\":%d,\"message\":%s}\n", code,
                         status, jsonString(describeCode(code)).c_str());
        } else {
            // Closes a refreshing terminal line first, or the result would be appended to the last
            // progress text.
            endLine();
            if (code == Updater::Ok)
                std::fprintf(out_, "finished: %s\n", describeCode(code));
            else
                std::fprintf(out_, "failed (%d): %s\n", code, describeCode(code));
        }
        flush();
    }

    // Only JSON shows the event name and the ok flag; text mode prints the bare text on a line of
    // its own.
    void message(const std::string& event, const std::string& text, bool ok) {
        if (closed_) return;
        if (mode_ == Mode::Json) {
            std::fprintf(out_, "{\"event\":%s,\"ok\":%s,\"message\":%s}\n", jsonString(event).c_str(),
                         ok ? "true" : "false", jsonString(text).c_str());
        } else {
            endLine();
            std::fprintf(out_, "%s\n", text.c_str());
        }
        flush();
    }

    // Only Tty ever leaves a line open. Plain and Json lines already end in a newline, so for them
    // this writes nothing.
    void endLine() {
        if (closed_) return;
        if (lineOpen_) std::fputc('\n', out_);
        lineOpen_ = false;
    }

private:
    // A reader that went away (veltrano-update | head -1) ends the display, never the update.
    void flush() {
        // main ignores the closed-pipe signal, so a vanished reader shows up here as a failed
        // flush instead of ending the process. Every later call then returns early while the
        // update goes on.
        if (std::fflush(out_) != 0 || std::ferror(out_)) closed_ = true;
    }

    FILE* out_;
    bool closed_;
    Mode mode_;
    double interval_;
    // Far in the past, so the first progress call is never throttled whatever the monotonic clock
    // reads.
    double last_ = -1e9;
    std::string lastText_;
    bool lineOpen_ = false;
};

// Stands in for the window while starting the game. Start errors are shown through Output as a
// failed "game" event, and a successful start is recorded in started.
class HeadlessHost : public GameStartHost {
public:
    explicit HeadlessHost(Output* output) : output_(output) {}
    void gameStarted() override { started = true; }
    void showStartError(const std::string& message) override {
        // The configured error_text may be empty; the line still says what happened.
        output_->message("game", "the game could not be started" + (message.empty() ? "" : ": " + message),
                         false);
    }
    // Set only by gameStarted. main reads it right after onLogin returns to choose between a "game
    // started" line and exit status 8.
    bool started = false;

private:
    Output* output_;
};

// Steady clock for throttling, stall detection and timeouts, so changes of the system time cannot
// fake or hide progress.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock seconds since the epoch, used only to measure from the engine's downloadStartTime
// when computing the speed.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The folder the window keeps its download in: the same rule, with the window's program name.
std::string windowDownloadDirectory() {
    // With no user data directory, an empty result makes main leave the writable directory as it
    // was. Otherwise a base of X gives "X/veltrano/", with the trailing slash that later names are
    // appended to.
    const std::string base = userDataDirectory();
    return base.empty() ? std::string() : base + "/veltrano/";
}

// Accepts only a whole, finite, positive number: "1.5" passes, while "", "1s", "0", "-2", "nan"
// and "inf" fail. !(v > 0) also rejects NaN. On failure *out is left untouched.
bool parseSeconds(const char* text, double* out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0) || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The body of a 200 answer, fetched while this thread ticks the Scheduler; false with *why.
bool fetchText(const std::string& url, std::string* body, std::string* why) {
    // Shared through a shared_ptr that the callback also holds, so the answer stays alive for as
    // long as either side still refers to it.
    struct Answer {
        std::atomic<bool> ended{false};
        bool completed = false;
        long status = 0;
        std::string body, error;
    };
    auto answer = std::make_shared<Answer>();
    HTTPRequest* request = HTTPRequest::create(
        [answer](int state, HTTPRequest* r) {
            // Only a final state ends the wait; running notifications carry nothing to keep.
            if (state == kCCHTTPRequestStateRunning) return;
            answer->completed = state == kCCHTTPRequestStateCompleted;
            answer->status = r->getResponseCode();
            answer->body = r->getResponseData();
            answer->error = r->getErrorMessage();
            // The release store publishes the fields written above. After the waiting loop's
            // acquire load sees true, it reads complete values.
            answer->ended.store(true, std::memory_order_release);
        },
        url, kCCHTTPRequestMethodGet);
    request->setConnectTimeout(10);
    // The manifest size limit applies because this helper fetches only version manifests.
    request->setMaxBodySize(kMaxManifestBytes);
    request->start();
    // No deadline of its own: the wait ends when the request reports a final state. The only limit
    // set here is the 10 s connect timeout.
    while (!answer->ended.load(std::memory_order_acquire)) {
        Scheduler::instance()->tick(0.01f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Only a completed exchange with status 200 counts. A completed 404 yields "URL: HTTP status
    // 404", and a transport failure yields the request's error text.
    if (answer->completed && answer->status == 200) {
        *body = std::move(answer->body);
        return true;
    }
    *why = url + ": " + (answer->completed ? "HTTP status " + std::to_string(answer->status) : answer->error);
    return false;
}

// The game folder's install lock, waited for as a normal run waits, at most timeout seconds.
bool takeInstallTurn(InstallTurn* turn, const InstallPaths& paths, double timeout) {
    // The blocking wait runs on its own thread, so this thread can give up after timeout seconds,
    // ask the turn to stop, and still join the waiter before returning. held is written before
    // done is set and is read only after the join.
    std::atomic<bool> done{false};
    bool held = false;
    std::thread waiter([&] {
        held = turn->wait(paths);
        done.store(true);
    });
    const double until = monotonicSeconds() + timeout;
    while (!done.load() && monotonicSeconds() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done.load()) turn->stop();
    waiter.join();
    return held;
}

// --verify and --repair: the installed game against the index of its version.
int checkInstalledGame(bool repair, Output* output, double lockTimeout) {
    // Takes the game folder's install lock, restores an interrupted install, and compares the
    // folder with the stored index. In repair mode it mends only when the server still offers
    // exactly the installed version with an archive of the indexed size.
    FileUtils* fu = FileUtils::instance();
    LauncherConfig* config = LauncherConfig::instance();
    std::string why;
    // Checked before any path is built from game_dir, so a refused value never reaches the lock,
    // the recovery or the removal of unexpected files.
    if (!isDedicatedGameDir(config->game_dir(), &why)) {
        output->message("verify", "game_dir \"" + config->game_dir() + "\" refused: " + why, false);
        return kExitGameDirInvalid;
    }
    // The folder as the update engine names it.
    const std::string gameDir = fu->launcherDirectory() + "/" + config->game_dir() + "/";
    const InstallPaths paths = installPaths(gameDir);
    InstallTurn turn;
    // The lock wait is bounded by the stall timeout main passes in, and giving up reports the same
    // status as a stalled update.
    if (!takeInstallTurn(&turn, paths, lockTimeout)) {
        output->message("verify",
                        "another update of this game kept running for " + formatDuration(lockTimeout), false);
        return kExitStalled;
    }
    // Run only with the lock held, and before the check, so an install cut off half-way is settled
    // before its files are judged.
    recoverInterruptedInstall(paths);

    // The index lives in the writable (download) directory, under a name derived from the game
    // folder.
    const std::string indexPath = fu->writableDirectory() + installedIndexName(gameDir);
    ReleaseIndex index;
    if (!readReleaseIndexFile(indexPath, &index, &why)) {
        output->message("verify", "no verified index of the installed game: " + indexPath + ": " + why,
                        false);
        return kExitNoInstalledIndex;
    }
    // Full depth compares each file's size and SHA-256 with the index.
    const InstallCheck found = checkInstall(gameDir, index, CheckDepth::Full);
    // A check that could not run at all also yields status 14; no separate status exists for it.
    if (!found.ok) {
        output->message("verify", "the installed game could not be checked: " + found.problem, false);
        return kExitGameDiffers;
    }
    // Names go through escapeControls so that a file name with control characters cannot break the
    // one-line-per-finding output or drive the terminal.
    for (const auto& name : found.missing)
        output->message("verify", "missing " + escapeControls(name), false);
    for (const auto& name : found.damaged)
        output->message("verify", "damaged " + escapeControls(name), false);
    for (const auto& name : found.unexpected)
        output->message("verify", "unexpected " + escapeControls(name), false);
    // For example, 2 missing, 1 damaged and 0 unexpected give 3 differences and the summary "2
    // missing, 1 damaged, 0 unexpected".
    const size_t differences = found.missing.size() + found.damaged.size() + found.unexpected.size();
    if (differences == 0) {
        output->message(
            "verify",
            "the installed game matches its index (" + std::to_string(index.entries.size()) + " entries)",
            true);
        return kExitOk;
    }
    const std::string summary = std::to_string(found.missing.size()) + " missing, " +
                                std::to_string(found.damaged.size()) + " damaged, " +
                                std::to_string(found.unexpected.size()) + " unexpected";
    // --verify ends here; only --repair goes on to the network.
    if (!repair) {
        output->message("verify", "the installed game differs from its index: " + summary, false);
        return kExitGameDiffers;
    }

    // The archive must be the installed version's, as the server offers it now.
    const std::string versionPath = gameDir + "version";
    // Without the version file it cannot be told which archive the installed files came from, so
    // nothing is fetched.
    if (!fu->fileExists(versionPath)) {
        output->message("repair",
                        "the installed game has no version file: an update is due, nothing repaired", false);
        return kExitGameDiffers;
    }
    const std::string installed = fu->readText(versionPath);
    std::string body;
    std::string verWhy;
    // The mirror is tried once, only when it is configured and the main manifest could not be
    // fetched or was judged Retry. Its result replaces the first one, so a later failure reports
    // the mirror's problem.
    bool fetched = fetchText(config->ver_url(), &body, &verWhy);
    ManifestDecision offer;
    if (fetched) offer = judgeManifest(body, std::string(), true);
    if ((!fetched || offer.action == ManifestAction::Retry) && config->hasVerSrcUrl()) {
        writeLog("repair: version manifest at %s: %s", config->ver_url().c_str(),
                 fetched ? offer.problem.c_str() : verWhy.c_str());
        fetched = fetchText(config->ver_src_url(), &body, &verWhy);
        if (fetched) offer = judgeManifest(body, std::string(), true);
    }
    if (!fetched || !offer.hasSvrVer) {
        output->message("repair", "no usable version manifest: " + (fetched ? offer.problem : verWhy), false);
        return kExitVerFileFailed;
    }
    // Checked before whether the entry is usable, so an offered newer version is always reported
    // as a due update.
    if (offer.svrVer != installed) {
        output->message("repair",
                        "version " + escapeControls(offer.svrVer) + " is offered, " +
                            escapeControls(installed) + " is installed: an update is due, nothing repaired",
                        false);
        return kExitGameDiffers;
    }
    if (offer.action != ManifestAction::Download) {
        output->message(
            "repair", "the manifest's entry for the installed version is unusable: " + offer.problem, false);
        return kExitVerFileFailed;
    }
    // A size differing from the one the index records means the offered archive is not the one the
    // index describes, so no byte of it is used.
    if (static_cast<uint64_t>(offer.size) != index.archiveSize) {
        output->message("repair",
                        "the offered archive " + offer.name + " has " + std::to_string(offer.size) +
                            " bytes, the index describes one of " + std::to_string(index.archiveSize) +
                            ": nothing repaired",
                        false);
        return kExitGameDiffers;
    }
    // The main game URL comes first. The mirror is added only when configured and different, so
    // the same server is never tried twice.
    std::vector<ArchiveRangeFetch> sources{httpArchiveRanges(config->game_url() + offer.name)};
    if (config->hasGameSrcUrl() && config->game_src_url() != config->game_url())
        sources.push_back(httpArchiveRanges(config->game_src_url() + offer.name));
    const InstallRepair mended = repairInstall(gameDir, index, found, sources);
    for (const auto& name : mended.mended) output->message("repair", "mended " + escapeControls(name), true);
    for (const auto& name : mended.removed)
        output->message("repair", "removed " + escapeControls(name), true);
    for (const auto& line : mended.failed) output->message("repair", "failed " + escapeControls(line), false);
    // For example, 3 differences with 1 failed repair give "1 of 3 differences remain" and status
    // 14.
    if (!mended.whole()) {
        output->message("repair",
                        std::to_string(mended.failed.size()) + " of " + std::to_string(differences) +
                            " differences remain",
                        false);
        return kExitGameDiffers;
    }
    output->message("repair", "all " + std::to_string(differences) + " differences mended", true);
    return kExitOk;
}

// Returns the usage status so that argument checks can end main with a single return.
int usage(const std::string& problem) {
    std::fprintf(stderr, "veltrano-update: %s\n\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is opened: a closed standard output must not lend its number to one.
    reserveStandardStreams();
    // Write errors are handled where they happen; a signal would end the update half-way.
    ignoreClosedOutputSignal();
    // UTF-8 arguments on every system (folder names beyond the ANSI code page on Windows).
    const std::vector<std::string> utf8Args = systemArguments(argc, argv);
    // argv now points into utf8Args, which lives until main returns. The const_cast only fits
    // argv's type; the strings are not written.
    std::vector<char*> utf8Argv;
    for (const std::string& a : utf8Args) utf8Argv.push_back(const_cast<char*>(a.c_str()));
    utf8Argv.push_back(nullptr);
    argv = utf8Argv.data();
    std::string dir, login, downloadDir;
    bool json = false, verbose = false, haveLogin = false, verify = false, repair = false;
    // Defaults: a plain line every second, and giving up after 300 s without progress.
    double interval = 1, stallTimeout = 300;
    bool stallGiven = false;
    std::optional<int64_t> maxDownloadSpeed;
    std::vector<std::string> launchArgs;
    // Matched as prefixes including "=", and passed on verbatim. "--token" without a value is not
    // one of them and ends as an unknown argument.
    static const char* launchOptions[] = {
        "--token=", "--source=", "--serverid=", "--fcext=", "--winid=", "--noicon="};

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string name = arg, inlineValue;
        bool hasInline = false;
        bool isLaunch = false;
        for (const char* prefix : launchOptions)
            if (arg.rfind(prefix, 0) == 0) isLaunch = true;
        if (isLaunch) {
            launchArgs.push_back(arg);
            continue;
        }
        // Only "--" options are split at the first "="; "--dir=/x" gives name "--dir" and value
        // "/x".
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        }
        // Uses the inline value if present, else consumes the next argument by advancing i. An
        // option given last without a value fails.
        auto value = [&](std::string* out) {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (name == "-h" || name == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (name == "--json" && !hasInline) {
            json = true;
        } else if (name == "--verbose" && !hasInline) {
            verbose = true;
        } else if (name == "--verify" && !hasInline) {
            verify = true;
        } else if (name == "--repair" && !hasInline) {
            repair = true;
        } else if (name == "--dir") {
            if (!value(&dir) || dir.empty()) return usage("--dir needs a folder");
        } else if (name == "--download-dir") {
            if (!value(&downloadDir) || downloadDir.empty()) return usage("--download-dir needs a folder");
        } else if (name == "--login") {
            // Checked while parsing, before the lock, config or any download, so a bad login costs
            // no update.
            if (!value(&login)) return usage("--login needs a JSON message");
            // Refused before the update: a game started with it would get no player.
            if (std::string problem = loginMessageProblem(login); !problem.empty())
                return usage("--login: the message cannot be handed over: " + problem);
            haveLogin = true;
        } else if (name == "--interval") {
            if (!value(&v) || !parseSeconds(v.c_str(), &interval)) return usage("--interval needs seconds");
        } else if (name == "--stall-timeout") {
            if (!value(&v) || !parseSeconds(v.c_str(), &stallTimeout))
                return usage("--stall-timeout needs seconds");
            stallGiven = true;
        } else if (name == "--max-download-speed") {
            // Digits only, at most 18 of them, so the value always fits in int64. "0" is accepted
            // and means no cap; "-5", "12k" and "" are refused.
            if (!value(&v) || v.empty() || v.size() > 18 ||
                v.find_first_not_of("0123456789") != std::string::npos)
                return usage("--max-download-speed needs KiB per second");
            maxDownloadSpeed = parseDecimalInt64(v);
        } else {
            return usage("unknown argument " + arg);
        }
    }

    if (verify && repair) return usage("--verify and --repair exclude each other");
    if ((verify || repair) && haveLogin)
        return usage("--login starts the game after an update, not after a check");

    // The log copies every line to standard output; keep that free for the progress display.
    FILE* out = detachStandardOutput(verbose);
    const Mode mode = json ? Mode::Json : isTerminal(out) ? Mode::Tty : Mode::Plain;
    Output output(out, mode, interval);

    // The game sees the launch options as the window's game would see the launcher's command line.
    std::vector<const char*> gameArgv{argv[0]};
    for (const auto& a : launchArgs) gameArgv.push_back(a.c_str());
    setApplicationArguments(static_cast<int>(gameArgv.size()), gameArgv.data());

    FileUtils* fu = FileUtils::instance();
    // Without FileUtils no launcher directory, config or download folder can be resolved, so the
    // run stops before anything is read.
    if (fu == nullptr) {
        output.message("config", "cannot determine the launcher directory", false);
        return kExitConfig;
    }
    if (!dir.empty()) {
        // Made absolute before launcher.cfg is read, so every later path is independent of the
        // current directory.
        fu->setLauncherDirectory(absolutePath(dir));
    }
    if (downloadDir.empty()) downloadDir = windowDownloadDirectory();
    if (!downloadDir.empty()) {
        downloadDir = absolutePath(downloadDir);
        // Later paths are built by appending file names to the writable directory, so it must end
        // in "/".
        if (downloadDir.back() != '/') downloadDir += '/';
        fu->createDirectory(downloadDir);
        fu->setWritableDirectory(downloadDir);
    }

    // Taken before launcher.cfg is read, so a running window or another copy of this program stops
    // the run before it touches any file.
    SingleInstance instanceLock;
    if (!instanceLock.acquire()) {
        output.message("config", "another launcher is running (" + SingleInstance::lockPath() + ")", false);
        return kExitAlreadyRunning;
    }
    if (!LauncherConfig::instance()->load()) {
        output.message("config", "cannot read " + fu->launcherDirectory() + "launcher.cfg as a JSON object",
                       false);
        return kExitConfig;
    }

    // The command line seen here is the one just set from gameArgv, so only the passed-through
    // launch options are parsed.
    const StartupOptions options = parseStartupCommandLine(applicationCommandLine());
    LaunchParams* params = LaunchParams::instance();
    if (options.token) params->setToken(*options.token);
    if (options.source) params->setSource(*options.source);
    if (options.serverid) params->setServerid(*options.serverid);
    if (options.fcext) params->setFcext(*options.fcext);
    if (options.parentWindow) params->setParentWindow(*options.parentWindow);
    // Stored before applyTransferSettings, so the option's cap takes effect in place of the
    // config's.
    if (maxDownloadSpeed) params->setMaxDownloadSpeed(maxDownloadSpeed);
    applyTransferSettings();
    // Without --stall-timeout, the per-transfer stall time stays at the value
    // applyTransferSettings set.
    if (stallGiven) {
        TransferSettings transfers = HTTPRequest::transferSettings();
        transfers.stallSeconds = stallTimeout;
        HTTPRequest::setTransferSettings(transfers);
    }
    // Below this the download counts as stalled; under a cap well below it, half the cap.
    const double capBytes = static_cast<double>(HTTPRequest::transferSettings().maxBytesPerSecond);
    const double usefulRate = capBytes > 0 ? std::min(HTTPRequest::kUsefulBytesPerSecond, capBytes / 2)
                                           : HTTPRequest::kUsefulBytesPerSecond;
    // Checks never start the engine or send reports, and the stall timeout doubles as the limit
    // for waiting on the install lock.
    if (verify || repair) {
        // Every transfer it starts has been delivered when it returns.
        const int status = checkInstalledGame(repair, &output, stallTimeout);
        // Closed here because this path skips the request drain and the close at the end of main.
        if (out != nullptr) std::fclose(out);
        return status;
    }
    initReport(options.userName);
    sendReport(1001);

    Shared shared;
    // Owned here rather than the process-wide one, so that returning from main joins its threads.
    std::optional<Updater> engine(std::in_place);
    Updater* updater = &*engine;
    updater->setCallback(
        [&shared](Updater::UpdaterState state, Updater::UpdaterCode code, double a, double b) {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.state = state;
            shared.code = code;
            shared.total = a;
            shared.done = b;
            // Any state reached between two looks of the loop is kept here, so its phase line is
            // not lost.
            shared.phasesSeen |= 1u << (state & 3);
            if (code != Updater::Progress) shared.ended = true;
        });
    // Printed before start so the first phase is shown even if the engine is past it by the loop's
    // first look.
    output.phase(Updater::CheckVersion);
    updater->start();

    Scheduler* scheduler = Scheduler::instance();
    int shownState = Updater::CheckVersion;
    // Progress is what moved: the engine repeats an unchanged count while a transfer hangs.
    int seenState = -1;
    double seenDone = -1;
    double lastChange = monotonicSeconds();
    int code = -1;
    bool stalled = false;
    for (;;) {
        scheduler->tick(0.03f);
        // A local copy taken under the lock; printing and computing then run without blocking the
        // engine's callback.
        Shared now;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            now.state = shared.state;
            now.code = shared.code;
            now.total = shared.total;
            now.done = shared.done;
            now.phasesSeen = shared.phasesSeen;
            now.ended = shared.ended;
        }
        const double t = monotonicSeconds();
        // A download counts as moving only at a useful rate since the last mark: a line trickling
        // a few hundred bytes a second changes the count all the time and still never finishes.
        const bool moved = now.state == Updater::Download
                               ? now.done < seenDone || now.done - seenDone >= usefulRate * (t - lastChange)
                               : now.done != seenDone;
        if (now.state != seenState || moved) {
            seenState = now.state;
            seenDone = now.done;
            lastChange = t;
        }
        // Shows each phase after the last shown one, up to the current state, that the callback
        // actually entered. Finish is never shown as a phase; the result line stands for it.
        for (int phase = shownState + 1; phase <= now.state && phase < Updater::Finish; ++phase) {
            if ((now.phasesSeen & (1u << phase)) == 0) continue;
            output.endLine();
            output.phase(phase);
            shownState = phase;
        }
        // Tested after the phase lines, so every phase passed is printed before the result.
        if (now.ended) {
            code = now.code;
            break;
        }
        if (now.code == Updater::Progress) {
            ProgressView view{now.state, now.total, now.done, -1};
            if (now.state == Updater::Download) {
                const Updater::Snapshot snap = updater->snapshot();
                // Speed counts only bytes fetched in this run: done minus baseBytes already
                // present, divided by wall time since the download began, with at least 1 s as
                // divisor. For example, 60 MiB done, 10 MiB base and 25 s give 2 MiB/s.
                double elapsed = wallSeconds() - static_cast<double>(snap.downloadStartTime);
                view.bytesPerSecond =
                    (now.done - static_cast<double>(snap.baseBytes)) / (elapsed < 1 ? 1 : elapsed);
                // done below baseBytes would give a negative speed, which would read as unknown;
                // it is shown as 0 instead.
                if (view.bytesPerSecond < 0) view.bytesPerSecond = 0;
                view.patching = snap.patching;
                view.toFetch = snap.toFetch;
                view.archiveSize = snap.archiveSize;
            }
            output.progress(view, t, false);
        }
        // lastChange moves only on a state change or real movement, so this fires once that has
        // been missing for longer than the stall timeout.
        if (t - lastChange > stallTimeout) {
            output.message("result", "no progress for " + formatDuration(stallTimeout) + ", giving up",
                           false);
            writeLog("veltrano-update: no progress for %.0f s, giving up", stallTimeout);
            if (out != nullptr) std::fflush(out);
            // The engine is stopped and its threads joined on the way out of main; an exchange that
            // has begun finishes first.
            stalled = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    // A stalled engine is stopped before the requests are drained, or its retries would never let
    // the count of live requests reach zero.
    if (stalled) engine.reset();
    int status = stalled ? kExitStalled : exitStatusForCode(code);
    // In JSON, a successful run gets a final forced progress object in the Finish phase, so
    // scripts see the last phase before the result.
    if (code == Updater::Ok && mode == Mode::Json)
        output.progress(ProgressView{Updater::Finish, 0, 0, -1}, monotonicSeconds(), true);
    // A stalled run already printed its giving-up message, so no result line follows.
    if (!stalled) output.result(code, status);
    if (code == Updater::Ok) {
        params->setDownloadComplete(true);
        if (haveLogin) {
            HeadlessHost host(&output);
            GameStarter starter(&host);
            starter.setLauncherCommandLine(applicationCommandLine());
            // Routes the login handed over by onLogin to this starter. The handler is cleared
            // right after because starter and host are locals that end with this block.
            params->setLoginHandler([&starter](const std::string& uid, const std::string& token,
                                               const std::string& callbackInfo) {
                starter.OnLoginReady(uid, token, callbackInfo);
            });
            params->onLogin(login);
            params->setLoginHandler(nullptr);
            // When the start fails, the reason has already been shown if showStartError was
            // called; here only the exit status changes.
            if (host.started) {
                output.message("game", "game started (pid " + std::to_string(starter.startedPid()) + ")",
                               true);
            } else {
                status = kExitGameStartFailed;
            }
        }
    }

    // Reports are fire-and-forget requests; give the ones in flight a moment to leave, then stop
    // the rest and wait until every transfer thread has been joined.
    const double drainUntil = monotonicSeconds() + 3;
    while (HTTPRequest::liveCount() > 0 && monotonicSeconds() < drainUntil) {
        scheduler->tick(0.03f);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    HTTPRequest::cancelAll();
    while (HTTPRequest::liveCount() > 0) {
        scheduler->tick(0.03f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closed only after every transfer has ended, so the display stays usable until the last
    // request is gone.
    if (out != nullptr) std::fclose(out);
    return status;
}
