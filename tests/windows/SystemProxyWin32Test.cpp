// Without "proxy" in launcher.cfg, transfers follow the current user's Internet settings.

// clang-format off
#include <winsock2.h>  // before windows.h: the libcurl header brings it in too
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <optional>

#include "integration/net/NetTestSupport.h"
#include "support/TestEnv.h"
#include "support/TestProxy.h"

namespace veltrano::test {
namespace {

// The per-user key holding the proxy values that the transfers under test read. It is under
// HKEY_CURRENT_USER, so only the running account's settings change.
const wchar_t kSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The user's proxy values for one test; the earlier ones come back at its end.
class InternetSettingsScope {
public:
    // Opens or creates the key for reading and writing, then snapshots the three proxy values. The
    // snapshot has to be taken before any set(), so the destructor has the earlier values to put
    // back.
    InternetSettingsScope() {
        RegCreateKeyExW(HKEY_CURRENT_USER, kSettings, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr);
        for (auto& [name, saved] : saved_) saved = read(name);
    }
    // Writes each saved value back with its original type and bytes. Any value that was absent
    // before is deleted, so a test that adds ProxyOverride leaves none behind.
    ~InternetSettingsScope() {
        for (const auto& [name, saved] : saved_) {
            if (saved)
                RegSetValueExW(key_, name, 0, saved->first,
                               reinterpret_cast<const BYTE*>(saved->second.data()),
                               static_cast<DWORD>(saved->second.size()));
            else
                RegDeleteValueW(key_, name);
        }
        RegCloseKey(key_);
    }
    // Copying is deleted because two copies would restore and close the same key twice.
    InternetSettingsScope(const InternetSettingsScope&) = delete;
    InternetSettingsScope& operator=(const InternetSettingsScope&) = delete;

    void set(bool enable, const std::wstring& server, const std::wstring& bypass) {
        const DWORD on = enable ? 1 : 0;
        RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
        RegSetValueExW(key_, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
        RegSetValueExW(key_, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                       static_cast<DWORD>((bypass.size() + 1) * sizeof(wchar_t)));
    }

private:
    using Value = std::optional<std::pair<DWORD, std::string>>;
    // A two-step query: the first call learns the type and byte size, and the second fills a
    // buffer of that size. Any failure, a missing value included, gives nullopt, which the
    // destructor turns into a delete.
    Value read(const wchar_t* name) const {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return std::nullopt;
        std::string bytes(size, '\0');
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        return std::make_pair(type, bytes);
    }

    HKEY key_ = nullptr;
    // The three names are fixed, and their values stay empty until the constructor reads them.
    std::pair<const wchar_t*, Value> saved_[3] = {
        {L"ProxyEnable", {}}, {L"ProxyServer", {}}, {L"ProxyOverride", {}}};
};

TEST(SystemProxyTest, UserInternetSettingsChooseTheProxy) {
    TestEnv env;
    TempFolder web;
    writeFile(web.file("page.txt"), "hello page");
    DevServer server;
    ASSERT_TRUE(server.start({.root = web.path()})) << server.error();
    TestProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    TransferSettingsScope system({});
    InternetSettingsScope settings;
    const std::wstring at = L"127.0.0.1:" + std::to_wstring(proxy.port());

    // With "<local>" as the bypass list, the test expects both transfers to go through the proxy,
    // as the count of 2 below shows.
    settings.set(true, at, L"<local>");
    EXPECT_EQ(transfer(server.url("/page.txt")).body, "hello page");
    EXPECT_EQ(transfer(server.url("/report"), kCCHTTPRequestMethodPost).body, "ok");
    EXPECT_EQ(proxy.requests().size(), 2u);

    // A protocol-specific "http=" entry with a bypass of localhost and 127.0.0.* should send the
    // request straight to the server, so the proxy's count stays at 2.
    settings.set(true, L"http=" + at, L"localhost;127.0.0.*");
    EXPECT_EQ(transfer(server.url("/page.txt")).body, "hello page");
    // With ProxyEnable at 0 the server string is still present but not used, and the transfer goes
    // direct.
    settings.set(false, at, L"");
    EXPECT_EQ(transfer(server.url("/page.txt")).body, "hello page");
    EXPECT_EQ(proxy.requests().size(), 2u);
    // All three GETs of page.txt reach the server, whether relayed by the proxy or sent direct.
    EXPECT_EQ(server.requestCount("/page.txt"), 3);
}

}  // namespace
}  // namespace veltrano::test
