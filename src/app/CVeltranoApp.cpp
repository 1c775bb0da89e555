/*
 * Runs the launcher's start-up in a fixed order: window check, single-instance lock, arguments,
 * launcher.cfg, file parameter and uninstall entry, command-line options and transfer settings,
 * shortcut, start report, then the owner dialog's loop. Launch values go into the shared
 * LaunchParams and configuration into the shared LauncherConfig. applyTransferSettings merges both
 * into HTTPRequest's settings, so it has to follow both the load and applyOptions. The window
 * check and the lock come before any write, so a refused start leaves nothing behind.
 */
#include "app/CVeltranoApp.h"

#include "app/LaunchParams.h"
#include "app/StartupSteps.h"
#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "net/HTTPRequest.h"
#include "platform/CommandLine.h"
#include "platform/Desktop.h"
#include "platform/FileUtils.h"
#include "platform/Process.h"
#include "platform/SystemProxy.h"
#include "report/Report.h"

namespace veltrano {

namespace {

// The report code sent once per start, after initReport.
constexpr unsigned kReportLauncherStart = 1001;

// The launcher's icon as the menu entry and the shortcut name it; empty without a configured icon.
std::string launcherIconPath(FileUtils* files) {
    // The configured name is joined to the native launcher directory with "/"; an empty name
    // yields an empty path, not the bare directory.
    const std::string& icon = LauncherConfig::instance()->launcher_icon();
    if (icon.empty()) return {};
    return files->launcherDirectoryNative() + "/" + icon;
}

void takeFileParam(FileUtils* files) {
    const std::string path = files->launcherDirectory() + "fileparam.txt";
    // A name from the parent process wins: it is both set and saved to fileparam.txt, replacing
    // what an earlier start saved there.
    const std::string fromInstaller = fileParamFromExeName(findParentProcessExeName());
    if (!fromInstaller.empty()) {
        LaunchParams::instance()->setFileparam(fromInstaller);
        files->writeText(fromInstaller, path);
    }
    // The file keeps the parameter for later starts that do not come from the installer.
    if (files->fileExists(path)) LaunchParams::instance()->setFileparam(files->readText(path));
}

// Only options the command line set are copied, so every unset one keeps the value LaunchParams
// already holds.
void applyOptions(const StartupOptions& options) {
    LaunchParams* params = LaunchParams::instance();
    if (options.parentWindow) params->setParentWindow(*options.parentWindow);
    if (options.token) params->setToken(*options.token);
    if (options.source) params->setSource(*options.source);
    if (options.serverid) params->setServerid(*options.serverid);
    if (options.fcext) params->setFcext(*options.fcext);
    if (options.maxDownloadSpeed) params->setMaxDownloadSpeed(options.maxDownloadSpeed);
}

}  // namespace

void applyTransferSettings() {
    const LauncherConfig* config = LauncherConfig::instance();
    TransferSettings settings = HTTPRequest::transferSettings();
    // A portal cap that is present wins even when it is 0, which lifts the file's cap; e.g. 512
    // KiB gives 524288 bytes per second.
    const int64_t kib = LaunchParams::instance()->maxDownloadSpeed().value_or(config->max_download_speed());
    settings.maxBytesPerSecond = static_cast<uint64_t>(kib) * 1024;
    // An unset proxy stays unset and is not logged; an empty one is logged as direct connections.
    settings.proxy = config->proxy();
    HTTPRequest::setTransferSettings(settings);
    if (kib > 0) writeLog("download capped at %lld KiB/s", static_cast<long long>(kib));
    if (settings.proxy) {
        writeLog("proxy: %s",
                 settings.proxy->empty() ? "none, direct connections" : proxyForLog(*settings.proxy).c_str());
    }
}

CVeltranoApp::CVeltranoApp(int argc, char** argv) {
    // Copying stops at argc or at the first null entry, whichever comes first; a null argv gives
    // no arguments.
    for (int i = 0; i < argc && argv && argv[i]; ++i) arguments_.emplace_back(argv[i]);
}

void CVeltranoApp::setOwnerDialogRunner(std::function<void()> runner) {
    ownerDialogRunner_ = std::move(runner);
}

void CVeltranoApp::setWindowCheck(std::function<bool()> check) {
    windowCheck_ = std::move(check);
}

bool CVeltranoApp::InitInstance() {
    // Without a window there is nothing to do: no lock, menu entry, shortcut, log or report.
    if (windowCheck_ && !windowCheck_()) {
        windowUnavailable_ = true;
        return false;
    }
    // Before anything else, so that a second launcher changes nothing at all.
    if (!instanceMutex_.acquire()) return false;
    ranStartup_ = true;

    // The pointers point into arguments_, which this object keeps; the list ends with a null entry
    // like a C argv, and the count leaves that entry out.
    std::vector<const char*> argv;
    for (const std::string& a : arguments_) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    setApplicationArguments(static_cast<int>(arguments_.size()), argv.data());

    LauncherConfig* config = LauncherConfig::instance();
    // Loaded before anything below reads a configured value such as the app name, the icon, the
    // proxy or the cap.
    config->load();

    FileUtils* files = FileUtils::instance();
    // Without a FileUtils instance, the file parameter, the directory log lines, the uninstall
    // entry and the shortcut are all skipped.
    if (files) {
        takeFileParam(files);
        writeLog("%s", files->launcherDirectory().c_str());
        writeLog("%s", files->writableDirectory().c_str());
        writeUninstallEntry(config->app_name(), files->executablePath(), launcherIconPath(files));
    }

    const StartupOptions options = parseStartupCommandLine(applicationCommandLine());
    userName_ = options.userName;
    applyOptions(options);
    applyTransferSettings();

    if (options.makeShortcut && files) {
        const std::string link = shortcutPathForName(config->app_name());
        // An empty link path means no shortcut location was found for the name, so nothing is
        // created.
        if (!link.empty()) createShortcut(files->executablePath(), "", link, launcherIconPath(files));
    }

    writeLog("cmd line6");

    initReport(userName_);
    sendReport(kReportLauncherStart);

    // The runner holds the main loop; false is returned after it ends, or at once without one.
    if (ownerDialogRunner_) ownerDialogRunner_();
    return false;
}

int CVeltranoApp::ExitInstance() {
    return 0;
}

}  // namespace veltrano
