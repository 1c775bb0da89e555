/*
 * Wires the window's replaceable functions to the launcher's singletons: the scheduler,
 * LaunchParams, the updater and the report sender. The helpers below call these functions and fall
 * back on their own when one is empty, so a test set can leave any of them out. currentFrame()
 * combines the window clock with the updater's download start, base bytes and fetch facts to ask
 * the model for a frame. startUpdate() and reportPoll() connect the model to the updater and to
 * reports.
 */
#include "window/WindowServices.h"

#include <chrono>

#include "app/LaunchParams.h"
#include "config/Log.h"
#include "net/Scheduler.h"
#include "report/Report.h"
#include "update/Updater.h"

namespace veltrano {

namespace {

int64_t systemNow() {
    using namespace std::chrono;
    // Truncated to whole seconds since the epoch.
    return static_cast<int64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

WindowServices defaultWindowServices() {
    WindowServices s;
    s.tickScheduler = [](float dt) { Scheduler::instance()->tick(dt); };
    s.sendReport = [](unsigned dataType, const std::string& adTrackingId) {
        // An empty tracking id sends the report with no extra record.
        if (adTrackingId.empty()) {
            sendReport(dataType, nullptr);
            return;
        }
        ReportExtra extra;
        extra.ad_tracking_id = adTrackingId;
        sendReport(dataType, &extra);
    };
    s.setDownloadComplete = [](bool complete) { LaunchParams::instance()->setDownloadComplete(complete); };
    s.isDownloadComplete = [] { return LaunchParams::instance()->isDownloadComplete(); };
    s.setLoginHandler = [](LoginHandler handler) {
        LaunchParams::instance()->setLoginHandler(std::move(handler));
    };
    s.onLogin = [](const std::string& message) { LaunchParams::instance()->onLogin(message); };
    s.buildWebUrl = [] { return LaunchParams::instance()->buildWebUrl(); };
    s.setSenderWindow = [](int64_t id) { LaunchParams::instance()->setSenderWindow(id); };
    s.notifyParentClosing = [] { LaunchParams::instance()->notifyParentClosing(); };
    s.startUpdater = [](std::function<void(unsigned, int, double, double)> callback) {
        Updater* updater = Updater::instance();
        updater->setCallback(
            [callback](Updater::UpdaterState state, Updater::UpdaterCode code, double a, double b) {
                // The updater's enum state and code are narrowed to the plain numbers the model
                // takes.
                callback(static_cast<unsigned>(state), static_cast<int>(code), a, b);
            });
        // Set before start() so the pause already applies to this run.
        updater->setFinishPause(kFinishedBarSeconds);
        updater->start();
    };
    s.downloadStartTime = [] { return Updater::instance()->snapshot().downloadStartTime; };
    s.baseBytes = [] { return Updater::instance()->snapshot().baseBytes; };
    s.fetchFacts = [] {
        // One snapshot for all three fields, so they come from the same moment.
        const Updater::Snapshot snap = Updater::instance()->snapshot();
        return FetchFacts{snap.patching, snap.toFetch, snap.archiveSize};
    };
    s.now = systemNow;
    return s;
}

int64_t windowNow(const WindowServices& services) {
    return services.now ? services.now() : systemNow();
}

ViewFrame currentFrame(ProgressModel& model, const WindowServices& services) {
    const int64_t now = windowNow(services);
    // When the start is unknown it equals now, and downloadSpeed counts that zero elapsed time as
    // one second.
    const int64_t start = services.downloadStartTime ? services.downloadStartTime() : now;
    const uint64_t base = services.baseBytes ? services.baseBytes() : 0;
    return model.frame(now, start, base, services.fetchFacts ? services.fetchFacts() : FetchFacts{});
}

void startUpdate(const WindowServices& services, const std::shared_ptr<ProgressModel>& model) {
    if (!services.startUpdater) return;
    // The shared_ptr is captured by value and keeps the model alive for as long as the updater
    // holds the callback.
    services.startUpdater([model](unsigned state, int code, double total, double done) {
        model->onUpdaterEvent(state, code, total, done);
    });
}

void reportPoll(const ProgressModel::PollResult& poll, const std::string& speedText,
                const WindowServices& services) {
    if (poll.downloadComplete && services.setDownloadComplete) services.setDownloadComplete(true);
    // The error code itself is sent as the report's data type.
    if (poll.errorCode && services.sendReport)
        services.sendReport(static_cast<unsigned>(poll.errorCode), std::string());
    if (poll.speedReport) {
        if (services.sendReport) services.sendReport(1015, speedText);
        // The speed is logged even when no report function is set.
        writeLog("download speed:%s", speedText.c_str());
    }
}

}  // namespace veltrano
