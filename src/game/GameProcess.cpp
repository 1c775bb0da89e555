/*
 * Scans the current user's processes for an exact executable-name match: one function ends every
 * match and counts the successful ends, the other only logs and reports the first match of the
 * configured game name.
 */
#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "game/Game.h"
#include "platform/Process.h"

namespace veltrano {

unsigned terminateProcessesByName(const std::string& exeName) {
    unsigned ended = 0;
    if (exeName.empty()) return ended;
    for (const ProcessEntry& p : listUserProcesses()) {
        if (p.exeName == exeName && killProcess(p.pid)) ++ended;
    }
    return ended;
}

bool killGameProcess() {
    const std::string& name = LauncherConfig::instance()->game_exe_name();
    std::string found;
    if (!name.empty()) {
        for (const ProcessEntry& p : listUserProcesses()) {
            if (p.exeName == name) {
                // The path when the list has one, else the bare name; either way non-empty means
                // found.
                found = p.exePath.empty() ? p.exeName : p.exePath;
                break;
            }
        }
    }
    writeLog("killGameProcess:%s", found.c_str());
    return !found.empty();
}

}  // namespace veltrano
