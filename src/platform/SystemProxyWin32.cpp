// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "platform/SystemProxy.h"
#include "platform/Wide.h"

namespace veltrano {

namespace {

const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Settings {
    std::string autoConfigUrl, proxy, bypass;
};

std::string takeGlobal(LPWSTR text) {
    std::string value = fromWide(text);
    if (text) GlobalFree(text);
    return value;
}

std::string registryText(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return {};
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value[0]), &size) !=
        ERROR_SUCCESS)
        return {};
    return fromWide(value.c_str());
}

Settings currentUserSettings() {
    Settings s;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        // "Automatically detect settings" is left out: discovery asks the network for a script
        // at every start, and a player who needs a proxy names it or its script.
        s.autoConfigUrl = takeGlobal(config.lpszAutoConfigUrl);
        s.proxy = takeGlobal(config.lpszProxy);
        s.bypass = takeGlobal(config.lpszProxyBypass);
    }
    if (!s.proxy.empty() || !s.autoConfigUrl.empty()) return s;
    // The same settings as the values the Internet options keep beside their binary record; some
    // systems (and wine) answer the call above only from that record.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key) != ERROR_SUCCESS) return s;
    DWORD enabled = 0, size = sizeof enabled, type = 0;
    if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enabled), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && enabled != 0) {
        s.proxy = registryText(key, L"ProxyServer");
        s.bypass = registryText(key, L"ProxyOverride");
    }
    if (s.autoConfigUrl.empty()) s.autoConfigUrl = registryText(key, L"AutoConfigURL");
    RegCloseKey(key);
    return s;
}

// The first proxy the script names for url; "" for a direct connection; false when the script gave
// no answer.
bool scriptProxy(const std::string& script, const std::string& url, std::string* proxy) {
    // One session for the process, so that WinHTTP fetches and compiles the script once.
    static HINTERNET session = WinHttpOpen(L"veltrano", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return false;
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    const std::wstring scriptUrl = toWide(script);
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl.c_str();
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info = {};
    const std::wstring target = toWide(url);
    const bool answered = WinHttpGetProxyForUrl(session, target.c_str(), &options, &info) != FALSE;
    const std::string list = takeGlobal(info.lpszProxy);
    takeGlobal(info.lpszProxyBypass);
    if (!answered) return false;
    *proxy = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxyFromList(list, urlScheme(url)) : "";
    return true;
}

}  // namespace

SystemProxy systemProxyFor(const std::string& url) {
    const Settings s = currentUserSettings();
    std::string proxy;
    if (!s.autoConfigUrl.empty() && scriptProxy(s.autoConfigUrl, url, &proxy)) return {true, proxy};
    if (s.proxy.empty() || proxyBypassed(urlHost(url), s.bypass)) return {true, ""};
    return {true, proxyFromList(s.proxy, urlScheme(url))};
}

}  // namespace veltrano
