#pragma once
// The launcher's application object: everything that happens before the first window, then the
// owner dialog's loop, which is the launcher's only main loop.

#include <functional>
#include <string>
#include <vector>

#include "platform/SingleInstance.h"

namespace veltrano {

// Gives every later transfer launcher.cfg's proxy and download cap; the portal's cap
// (LaunchParams) wins over the file's. Logs the cap and the proxy that are in force.
void applyTransferSettings();

class CVeltranoApp {
public:
    CVeltranoApp(int argc, char** argv);
    CVeltranoApp(const CVeltranoApp&) = delete;
    CVeltranoApp& operator=(const CVeltranoApp&) = delete;

    // Runs the owner dialog until it ends. Without one, start-up ends after its preparations.
    void setOwnerDialogRunner(std::function<void()> runner);
    // Asked first of all: false (no window can be shown, it says why) ends start-up at once, before
    // anything is written, since nothing the player asked for could happen.
    void setWindowCheck(std::function<bool()> check);

    // The start-up routine. Always false: the process ends once it returns. A second launcher
    // returns at once without touching anything.
    bool InitInstance();
    int ExitInstance();

    const std::string& userName() const { return userName_; }
    // False when another launcher was running, so this one did nothing.
    bool ranStartup() const { return ranStartup_; }
    // True when the window check refused, so this launcher did nothing.
    bool windowUnavailable() const { return windowUnavailable_; }

private:
    std::vector<std::string> arguments_;
    std::function<void()> ownerDialogRunner_;
    std::function<bool()> windowCheck_;
    std::string userName_;
    SingleInstance instanceMutex_;
    bool ranStartup_ = false;
    bool windowUnavailable_ = false;
};

}  // namespace veltrano
