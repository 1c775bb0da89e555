/*
 * Provides desktop integration on Windows: shell special-folder paths, an uninstall key under the
 * current user, and a shell link made through COM. Folder paths come back wide and are turned into
 * UTF-8 with fromWide. createShortcut initialises COM around its own use only, and releases both
 * interfaces before uninitialising it.
 */
#include "platform/Desktop.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlguid.h>
#include <shlobj.h>

#include "platform/Wide.h"

namespace veltrano {

namespace {

std::wstring specialFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    // An unknown or unavailable folder gives an empty string. Callers turn that into an empty path
    // or a refusal.
    if (!SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) return {};
    return path;
}

bool setText(HKEY key, const wchar_t* name, const std::wstring& value) {
    // REG_SZ lengths count bytes, the terminating zero included.
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes) ==
           ERROR_SUCCESS;
}

// The shell draws a shortcut's icon only from icon files and from programs' and libraries' icon
// resources; for anything else it shows a blank page.
bool shellReadsIconsFrom(const std::string& path) {
    // Looks for the last dot or separator together, so a dot in a folder name, as in "a.b\icon",
    // finds the separator and gives false.
    const size_t dot = path.find_last_of("./\\");
    if (dot == std::string::npos || path[dot] != '.') return false;
    std::string ext = path.substr(dot + 1);
    // Lowers ASCII letters only, so "ICON.ICO" matches "ico".
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "ico" || ext == "exe" || ext == "dll";
}

template <typename T>
void release(T*& object) {
    // Nulls the pointer so that a second release does nothing.
    if (object) object->Release();
    object = nullptr;
}

}  // namespace

std::string userDataDirectory() {
    std::string dir = fromWide(specialFolder(CSIDL_LOCAL_APPDATA));
    for (auto& c : dir) {
        if (c == '\\') c = '/';
    }
    return dir;
}

bool writeUninstallEntry(const std::string&, const std::string&, const std::string&) {
    const std::wstring folder = specialFolder(CSIDL_APPDATA);
    HKEY key = nullptr;
    // Creating opens an existing key as well, so running this on every start rewrites the same two
    // values.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\qrvn",
                        0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The && stops at the first value that fails. The key is closed either way.
    const bool ok = setText(key, L"UninstallString", folder + L"\\QRVN-FLASH\\uninstall.exe") &&
                    setText(key, L"DisplayIcon", folder + L"\\QRVN-FLASH\\Launcher-FlashGame-QRVN.exe");
    RegCloseKey(key);
    return ok;
}

bool createShortcut(const std::string& target, const std::string& arguments, const std::string& shortcutPath,
                    const std::string& iconPath) {
    // A thread that already has COM gets S_FALSE, which still passes here and is balanced by
    // CoUninitialize below.
    const HRESULT init = CoInitialize(nullptr);
    if (FAILED(init)) return false;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    bool ok = SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link)));
    if (ok) {
        // The shell keeps these texts as given and other programs read them with "\" only.
        const size_t cut = target.find_last_of("/\\");
        link->SetPath(toWidePath(target).c_str());
        link->SetWorkingDirectory(
            toWidePath(cut == std::string::npos ? std::string() : target.substr(0, cut)).c_str());
        link->SetArguments(toWide(arguments).c_str());
        // An icon the shell cannot read (a PNG skin) gives way to the program's own icon.
        if (!iconPath.empty())
            link->SetIconLocation(toWidePath(shellReadsIconsFrom(iconPath) ? iconPath : target).c_str(), 0);
        // The link exists on disk only after Save through its IPersistFile interface, and both
        // steps must succeed.
        ok = SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
             SUCCEEDED(file->Save(toWide(shortcutPath).c_str(), FALSE));
    }
    // Runs on every path, including when an interface was never obtained.
    release(file);
    release(link);
    CoUninitialize();
    return ok;
}

std::string shortcutPathForName(const std::string& appName) {
    // Refuses names that would leave the desktop folder or could not be a file name.
    if (appName.empty() || appName == "." || appName == ".." ||
        appName.find_first_of("/\\") != std::string::npos)
        return {};
    const std::wstring desktop = specialFolder(CSIDL_DESKTOPDIRECTORY);
    if (desktop.empty()) return {};
    return fromWide(desktop) + "\\" + appName + ".lnk";
}

}  // namespace veltrano
