// The page's bridge into the launcher and the web dialog, on the real Windows API (under wine in CI).
// The bridge is called the way the page's script engine calls it: through IDispatch.
#include <gtest/gtest.h>
#include <windows.h>

#include <oleauto.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "WinTestSupport.h"
#include "app/LaunchParams.h"
#include "config/LauncherConfig.h"
#include "game/Game.h"
#include "platform/FileUtils.h"
#include "platform/Process.h"
#include "platform/Wide.h"
#include "report/Report.h"
#include "util/Encoding.h"
#include "winweb/CWebDialog.h"
#include "winweb/CXWebBrowser2.h"

namespace veltrano {
namespace {

// The portal address given to every bridge. The access test compares pages against its scheme,
// host, port and path.
const char kPortal[] = "http://127.0.0.1:8080/login/index.html";

// The bridge with the document's address set by the test, as no page can load here.
class PageBrowser : public CXWebBrowser2 {
public:
    using CXWebBrowser2::CXWebBrowser2;
    // Stands in for the loaded document's address; each test assigns it before calling the bridge.
    std::string page;

protected:
    // The bridge calls this to decide whether a call is answered; the access test below shows
    // which addresses pass.
    std::string currentPageUrl() override { return page; }
};

// A start host that only records outcomes and returns from wait at once, so AppLogin finishes
// inside the test's own call.
class NoWaitHost : public GameStartHost {
public:
    void gameStarted() override { ++started; }
    void showStartError(const std::string& message) override { errors.push_back(message); }
    void wait(int) override {}
    int started = 0;
    std::vector<std::string> errors;
};

// hr defaults to E_FAIL, so a Call that is never filled reads as a failure. callByName initialises
// result before any early return.
struct Call {
    HRESULT hr = E_FAIL;
    VARIANT result;
};

// Looks the name up and invokes it as a method, as script does for external.Name(args).
Call callByName(IDispatch* target, const wchar_t* name, std::vector<VARIANT> argsLastFirst) {
    Call call;
    VariantInit(&call.result);
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // The name is resolved first, and a failure here, such as DISP_E_UNKNOWNNAME, is returned
    // without invoking.
    call.hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(call.hr)) return call;
    // DISPPARAMS takes its arguments in reverse order, so callers pass them last first; no named
    // arguments are given.
    DISPPARAMS params = {argsLastFirst.data(), nullptr, static_cast<UINT>(argsLastFirst.size()), 0};
    // DISPATCH_METHOD matches the script form external.Name(args), and the answer lands in
    // call.result.
    call.hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &call.result,
                             nullptr, nullptr);
    return call;
}

VARIANT text(const std::string& value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    const std::wstring w = toWide(value);
    // The BSTR is allocated here and belongs to the caller, which frees it with VariantClear after
    // the call, as the tests do.
    v.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return v;
}

// A VT_I4 holds no allocation, so these variants need no VariantClear.
VARIANT number(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// A launcher folder with a configuration whose game is a copy of the test helper.
class WebBridgeTest : public ::testing::Test {
protected:
    // Builds a per-test folder under the temporary folder, with non-ASCII characters and a space
    // in its path. It copies the helper in as the game executable, then points the launcher
    // directory and configuration at the folder before creating the bridge.
    void SetUp() override {
        files = FileUtils::instance();
        ASSERT_NE(files, nullptr);
        programDir = files->launcherDirectory();
        // The process id and the test name keep parallel runs and successive tests out of each
        // other's folders.
        base = test::tempRoot() + "veltrano-网页-" + std::to_string(currentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        root = base + "启动器 1/";
        ASSERT_TRUE(files->createDirectory(root + "game/"));
        ASSERT_TRUE(files->createDirectory(root + "res/"));
        // FALSE lets an existing game.exe be overwritten.
        ASSERT_TRUE(CopyFileW(toWide(programDir + "win_helper.exe").c_str(),
                              toWide(root + "game/game.exe").c_str(), FALSE));
        ASSERT_TRUE(files->writeText(std::string("{\"game_dir\": \"game\", \"game_exe_name\": \"game.exe\", "
                                                 "\"web_url\": \"") +
                                         kPortal + "\"}",
                                     root + "launcher.cfg"));
        // This has to happen before the configuration load so that launcher.cfg is read from the
        // new root.
        files->setLauncherDirectory(root);
        LauncherConfig::instance()->reset();
        ASSERT_TRUE(LauncherConfig::instance()->load());
        ReportInfo::instance()->suppressed = true;
        LaunchParams::instance()->reset();
        localPage = root + "res/index.html";
        browser = std::make_unique<PageBrowser>(
            kPortal, localPage, [](const std::string& m) { LaunchParams::instance()->onLogin(m); }, false);
        // A portal page with a query string is answered by the bridge, as the access test shows,
        // so the other tests' calls go through.
        browser->page = std::string(kPortal) + "?token=t";
    }
    // Undoes SetUp in reverse. The bridge goes first so no callback into LaunchParams can follow,
    // and the launcher directory is restored before the folder is removed.
    void TearDown() override {
        browser.reset();
        LaunchParams::instance()->reset();
        LauncherConfig::instance()->reset();
        files->setLauncherDirectory(programDir);
        files->removeDirectory(base);
    }

    IDispatch* external() {
        IDispatch* out = nullptr;
        EXPECT_EQ(browser->GetExternal(&out), S_OK);
        // Dropping the reference GetExternal added keeps refCount balanced for the interface test.
        if (out) out->Release();  // the browser outlives every use here
        return out;
    }

    FileUtils* files = nullptr;
    std::string programDir, base, root, localPage;
    std::unique_ptr<PageBrowser> browser;
};

// Name lookup is exact and case-sensitive: other casings, a trailing space and the empty name all
// fail with DISPID_UNKNOWN written out.
TEST_F(WebBridgeTest, OnlyTheTwoNamesInTheirExactCase) {
    struct Row {
        const wchar_t* name;
        HRESULT hr;
        DISPID id;
    } rows[] = {
        {L"AppLogin", S_OK, CXWebBrowser2::kAppLogin},
        {L"IsDownLoadComplete", S_OK, CXWebBrowser2::kIsDownLoadComplete},
        {L"applogin", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {L"APPLOGIN", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {L"IsDownloadComplete", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {L"AppLogin ", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {L"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
    };
    IDispatch* page = external();
    ASSERT_NE(page, nullptr);
    for (const Row& row : rows) {
        // A start value that matches no row, so each check proves GetIDsOfNames wrote the id even
        // on failure.
        DISPID id = 12345;
        LPOLESTR names[] = {const_cast<LPOLESTR>(row.name)};
        EXPECT_EQ(page->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), row.hr)
            << fromWide(row.name);
        EXPECT_EQ(id, row.id) << fromWide(row.name);
    }
}

TEST_F(WebBridgeTest, IsDownLoadCompleteAnswersWhatTheWindowLastTold) {
    // Until setDownloadComplete is called, the answer is VARIANT_FALSE.
    Call before = callByName(external(), L"IsDownLoadComplete", {});
    ASSERT_EQ(before.hr, S_OK);
    EXPECT_EQ(before.result.vt, VT_BOOL);
    EXPECT_EQ(before.result.boolVal, VARIANT_FALSE);

    browser->setDownloadComplete(true);
    Call after = callByName(external(), L"IsDownLoadComplete", {});
    ASSERT_EQ(after.hr, S_OK);
    EXPECT_EQ(after.result.vt, VT_BOOL);
    EXPECT_EQ(after.result.boolVal, VARIANT_TRUE);
}

// Runs AppLogin end to end. The login text reaches LaunchParams, whose handler passes uid, token
// and callback to the GameStarter, which launches the helper copy; the test then reads the started
// program's arguments from argv.txt in the game folder.
TEST_F(WebBridgeTest, AppLoginStartsTheGameWithTheLoginsArguments) {
    NoWaitHost host;
    GameStarter starter(&host);
    starter.setLauncherCommandLine("--token=t --source=门户");
    LaunchParams::instance()->setLoginHandler(
        [&](const std::string& uid, const std::string& token, const std::string& cb) {
            starter.OnLoginReady(uid, token, cb);
        });
    const std::string login = R"({"uid":12345,"callback_info":"abc","name":"玩家"})";
    std::vector<VARIANT> args = {text(login)};
    Call call = callByName(external(), L"AppLogin", args);
    // The BSTR is freed only after Invoke has returned, since the call reads it in place.
    VariantClear(&args[0]);
    ASSERT_EQ(call.hr, S_OK);
    EXPECT_EQ(call.result.vt, VT_EMPTY);
    EXPECT_EQ(host.started, 1);
    EXPECT_TRUE(host.errors.empty());

    const std::string gameDir = root + "/game/";
    std::vector<std::string> got;
    const std::string all = test::readOnceWritten(gameDir + "argv.txt");
    // Arguments are separated by NUL bytes, and each NUL found ends one argument. "a\0b\0" gives
    // "a" and "b"; any text after the last NUL is not taken.
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        got.push_back(all.substr(start, end - start));
    // Expected order: program path, working directory, the launcher's own arguments as given, then
    // uid, the whole login text in base64 as the token, and the callback info.
    const std::vector<std::string> expected = {gameDir + "game.exe",
                                               "-workdir",
                                               gameDir,
                                               "--token=t",
                                               "--source=门户",
                                               "-uid:12345",
                                               "-gametoken:" + base64Encode(login),
                                               "-cbinfo:abc"};
    EXPECT_EQ(got, expected);
}

// A second bridge whose callback records AppLogin's raw argument text. Its page is set to the
// portal so calls are answered.
TEST_F(WebBridgeTest, AppLoginTakesItsArgumentAsText) {
    std::vector<std::string> logins;
    PageBrowser recorder(
        kPortal, localPage, [&](const std::string& m) { logins.push_back(m); }, false);
    recorder.page = kPortal;
    IDispatch* page = nullptr;
    ASSERT_EQ(recorder.GetExternal(&page), S_OK);
    // Released at once; recorder lives to the end of the test, which keeps page usable.
    page->Release();

    std::vector<VARIANT> noArgs;
    // With no arguments the call is refused with DISP_E_BADPARAMCOUNT, and no login is recorded.
    EXPECT_EQ(callByName(page, L"AppLogin", noArgs).hr, DISP_E_BADPARAMCOUNT);
    EXPECT_TRUE(logins.empty());

    // A number argument is turned into text: 12345 arrives as "12345".
    std::vector<VARIANT> args = {number(12345)};
    EXPECT_EQ(callByName(page, L"AppLogin", args).hr, S_OK);
    // Two arguments: the first one counts, and they arrive last first.
    std::vector<VARIANT> two = {number(7), text("{\"uid\":\"é\"}")};
    EXPECT_EQ(callByName(page, L"AppLogin", two).hr, S_OK);
    // Only the BSTR needs clearing; two[0] holds an integer.
    VariantClear(&two[1]);
    EXPECT_EQ(logins, (std::vector<std::string>{"12345", "{\"uid\":\"é\"}"}));
}

// Calls are answered for pages on the portal's scheme, host and port, and for the local page in
// the file spellings listed. Another port, https, a lookalike host, another local file,
// about:blank and an empty address get E_ACCESSDENIED, an empty result and no login.
TEST_F(WebBridgeTest, CallsAreAnsweredOnlyWhileTheLaunchersOwnPageShows) {
    // Builds three spellings of the local page: a file URL, a backslashed path with a lowercase
    // drive letter, and a file URL with spaces written as %20 (the root holds a space).
    std::string fileBase = "file:///" + localPage;
    std::string backslashed = localPage;
    for (auto& c : backslashed) {
        if (c == '/') c = '\\';
    }
    // The row with the lowercased drive letter expects an answer, so the bridge's match must not
    // depend on the letter's case.
    backslashed[0] = static_cast<char>(tolower(backslashed[0]));
    std::string escapedBlanks;
    for (char c : localPage) escapedBlanks += c == ' ' ? std::string("%20") : std::string(1, c);
    struct Row {
        std::string page;
        bool answered;
    } rows[] = {
        {std::string(kPortal) + "?token=t&serverid=9", true},
        {"http://127.0.0.1:8080/other/page.html", true},
        {fileBase, true},
        {fileBase + "#top", true},
        {"file:///" + escapedBlanks, true},
        {backslashed, true},
        {"http://127.0.0.1:8081/login/index.html", false},
        {"https://127.0.0.1:8080/login/index.html", false},
        {"http://evil.test/login/index.html", false},
        {"http://127.0.0.1:8080.evil.test/", false},
        {"file:///" + root + "res/other.html", false},
        {"about:blank", false},
        {"", false},
    };
    // Set to true so an answered IsDownLoadComplete can be told from a refused one by its value.
    browser->setDownloadComplete(true);
    std::vector<std::string> logins;
    LaunchParams::instance()->setLoginHandler(
        [&](const std::string& uid, const std::string&, const std::string&) { logins.push_back(uid); });
    IDispatch* page = external();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        browser->page = row.page;
        Call complete = callByName(page, L"IsDownLoadComplete", {});
        std::vector<VARIANT> args = {text("{\"uid\":1}")};
        Call login = callByName(page, L"AppLogin", args);
        VariantClear(&args[0]);
        if (row.answered) {
            EXPECT_EQ(complete.hr, S_OK);
            EXPECT_EQ(complete.result.boolVal, VARIANT_TRUE);
            EXPECT_EQ(login.hr, S_OK);
        } else {
            EXPECT_EQ(complete.hr, E_ACCESSDENIED);
            EXPECT_EQ(complete.result.vt, VT_EMPTY);
            EXPECT_EQ(login.hr, E_ACCESSDENIED);
        }
    }
    // Each answered row must give exactly one login; the six answered rows should leave six uids.
    const auto answered =
        std::count_if(std::begin(rows), std::end(rows), [](const Row& r) { return r.answered; });
    EXPECT_EQ(logins.size(), static_cast<size_t>(answered)) << "one login for each page that is answered";
}

// QueryInterface refuses IOleCommandTarget, clearing the out pointer and leaving the count alone.
// IDocHostUIHandler returns the object itself, with one more reference.
TEST_F(WebBridgeTest, TheSiteAnswersOnlyItsOwnInterfaces) {
    const LONG refs = browser->refCount();
    // A non-null start value shows that the failed query writes nullptr.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(browser->QueryInterface(IID_IOleCommandTarget, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(browser->refCount(), refs);

    IDocHostUIHandler* handler = nullptr;
    ASSERT_EQ(browser->QueryInterface(IID_IDocHostUIHandler, reinterpret_cast<void**>(&handler)), S_OK);
    EXPECT_EQ(handler, static_cast<IDocHostUIHandler*>(browser.get()));
    EXPECT_EQ(browser->refCount(), refs + 1);
    // The page never gets the engine's context menu.
    POINT at = {1, 1};
    // Under IDocHostUIHandler, S_OK from ShowContextMenu tells the engine the menu was handled, so
    // it shows none.
    EXPECT_EQ(handler->ShowContextMenu(0, &at, nullptr, nullptr), S_OK);
    handler->Release();
}

// A screen-sized owner window for the dialog.
class OwnerWindow {
public:
    // A parentless STATIC popup used as the owner; the destructor destroys it only if creation
    // succeeded.
    OwnerWindow() {
        hwnd = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP, 0, 0, 640, 480, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }
    ~OwnerWindow() {
        if (hwnd) DestroyWindow(hwnd);
    }
    HWND hwnd = nullptr;
};

// Copies the window's region into a scratch region, with coordinates relative to the window's
// top-left. When the window has no region, GetWindowRgn returns ERROR and every point counts as
// outside.
bool inWindowRegion(HWND hwnd, int x, int y) {
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    const bool has = GetWindowRgn(hwnd, region) != ERROR;
    const bool in = has && PtInRegion(region, x, y);
    DeleteObject(region);
    return in;
}

// The dialog must be owned by owner, be a popup without a caption, and be clipped to rounded
// corners. It must keep its size and region after moveTo, and report no handle once WM_CLOSE has
// destroyed it.
TEST(WebDialog, AnOwnedPopupWithRoundedCornersThatMovesWithThem) {
    OwnerWindow owner;
    ASSERT_NE(owner.hwnd, nullptr);
    CWebDialog dialog(kPortal, {});
    ASSERT_TRUE(dialog.Create(owner.hwnd, 30, 40, 360, 352));
    const HWND hwnd = dialog.hwnd();
    ASSERT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(GetWindow(hwnd, GW_OWNER), owner.hwnd);
    EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & (WS_POPUP | WS_CAPTION), WS_POPUP);

    auto expectRounded = [&] {
        // Corner pixels of the 360 by 352 window lie outside the region; 359 and 351 are its last
        // column and row.
        EXPECT_FALSE(inWindowRegion(hwnd, 0, 0));
        EXPECT_FALSE(inWindowRegion(hwnd, 359, 0));
        EXPECT_FALSE(inWindowRegion(hwnd, 0, 351));
        // One pixel in from the bottom-right corner, 358,350 still lies in the corner's cut.
        EXPECT_FALSE(inWindowRegion(hwnd, 358, 350));
        // 50 pixels in along an edge is past the corner's ellipse.
        EXPECT_TRUE(inWindowRegion(hwnd, 50, 0));
        EXPECT_TRUE(inWindowRegion(hwnd, 0, 50));
        // The centre of the 360 by 352 window.
        EXPECT_TRUE(inWindowRegion(hwnd, 180, 176));
    };
    expectRounded();
    dialog.moveTo(100, 120);
    RECT rect;
    ASSERT_TRUE(GetWindowRect(hwnd, &rect));
    EXPECT_EQ(rect.left, 100);
    EXPECT_EQ(rect.top, 120);
    EXPECT_EQ(rect.right - rect.left, 360);
    EXPECT_EQ(rect.bottom - rect.top, 352);
    expectRounded();

    // SendMessageW runs the close handling before it returns, so the checks below see the result
    // at once.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(dialog.hwnd(), nullptr);
}

// create fails with a null parent or a destroyed one and leaves no control. A real dialog then
// hosts the control, set to silent, as its child window.
TEST(WebDialog, TheBrowserIsCreatedInThePopupOrTheReasonIsGiven) {
    {
        CXWebBrowser2 site(kPortal, "", nullptr, false);
        EXPECT_FALSE(site.create(nullptr));
        OwnerWindow gone;
        // The handle value is kept after the window is destroyed, to try create on a stale window.
        const HWND stale = gone.hwnd;
        DestroyWindow(gone.hwnd);
        gone.hwnd = nullptr;
        EXPECT_FALSE(site.create(stale));
        EXPECT_EQ(site.webBrowser(), nullptr);
    }

    OwnerWindow owner;
    CWebDialog dialog(kPortal, {});
    ASSERT_TRUE(dialog.Create(owner.hwnd, 0, 0, 360, 352));
    // The test is skipped rather than failed where no control could be made.
    if (!dialog.browser()) GTEST_SKIP() << "the WebBrowser control cannot be created on this system";
    IWebBrowser2* control = dialog.browser()->webBrowser();
    ASSERT_NE(control, nullptr);
    VARIANT_BOOL silent = VARIANT_FALSE;
    ASSERT_EQ(control->get_Silent(&silent), S_OK);
    EXPECT_EQ(silent, VARIANT_TRUE) << "script errors never open dialogs";
    // In place over the dialog: the control's window is the dialog's child.
    EXPECT_NE(GetWindow(dialog.hwnd(), GW_CHILD), nullptr);
    EXPECT_TRUE(dialog.browser()->navigate(L"about:blank"));
    // Closing the dialog releases the control, while the browser object stays reachable through
    // dialog.browser().
    dialog.Close();
    EXPECT_EQ(dialog.browser()->webBrowser(), nullptr) << "the control is let go with the window";
}

}  // namespace
}  // namespace veltrano
