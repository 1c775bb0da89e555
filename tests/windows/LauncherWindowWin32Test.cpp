// The Windows launcher window on the real API, without a screen reader: it is drawn again only when
// what it shows changed, a window of no size is never drawn, the error box stays in front of the
// whole stack, and the whole stack leaves the screen when the closing starts.
#include <gtest/gtest.h>
#include <windows.h>

#include <objidl.h>

#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>

#include <string>
#include <vector>

#include "WinTestSupport.h"
#include "config/LauncherConfig.h"
#include "platform/FileUtils.h"
#include "platform/Process.h"
#include "winui/CVeltranoDlg.h"
#include "winui/CVeltranoMaskDlg.h"
#include "winui/Game_MainDialog.h"

namespace veltrano {
namespace {

class LauncherWindowWin32Test : public ::testing::Test {
protected:
    void SetUp() override {
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr), Gdiplus::Ok);
        files = FileUtils::instance();
        programDir = files->launcherDirectory();
        root = test::tempRoot() + "veltrano-窗口-" + std::to_string(currentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        ASSERT_TRUE(files->createDirectory(root));
    }
    void TearDown() override {
        window.reset();
        LauncherConfig::instance()->reset();
        files->setLauncherDirectory(programDir);
        files->removeDirectory(root);
        Gdiplus::GdiplusShutdown(gdiplus);
    }

    // The configuration of a window of the given size with a progress bar and a status line.
    void configure(int width, int height) {
        ASSERT_TRUE(files->writeText("{\"win_width\": " + std::to_string(width) +
                                         ", \"win_height\": " + std::to_string(height) +
                                         ", \"process_width\": 100, \"process_height\": 10, "
                                         "\"process_bg_width\": 120, \"process_bg_height\": 20, "
                                         "\"close_btn_x\": 251, \"close_btn_y\": 7, \"close_btn_width\": 31, "
                                         "\"close_btn_height\": 21, "
                                         "\"web_x\": 20, \"web_y\": 30, \"web_size_width\": 200, "
                                         "\"web_size_height\": 120, \"error_text\": \"failed %d\", "
                                         "\"downlaod_text\": [\"a %0.0f\", \"b %0.0f %s\", \"c\", \"d\"]}",
                                     root + "launcher.cfg"));
        files->setLauncherDirectory(root);
        LauncherConfig::instance()->reset();
        ASSERT_TRUE(LauncherConfig::instance()->load());
    }
    // Services of a window whose clock stands still.
    static WindowServices stillServices() {
        WindowServices services;
        services.now = [] { return int64_t{1000}; };
        services.downloadStartTime = [] { return int64_t{990}; };
        services.baseBytes = [] { return uint64_t{0}; };
        return services;
    }
    void open(int width, int height) {
        configure(width, height);
        window = std::make_unique<CVeltranoDlg>(nullptr, nullptr, stillServices());
        ASSERT_TRUE(window->create());
    }

    ULONG_PTR gdiplus = 0;
    FileUtils* files = nullptr;
    std::string programDir, root;
    std::unique_ptr<CVeltranoDlg> window;
};

TEST_F(LauncherWindowWin32Test, DrawsAgainOnlyWhenWhatItShowsChanged) {
    open(300, 200);
    ASSERT_NE(window->hwnd(), nullptr);
    // The initialisation drew the first picture, layered.
    EXPECT_EQ(window->controller().redrawCount(), 1u);
    EXPECT_TRUE(GetWindowLongPtrW(window->hwnd(), GWL_EXSTYLE) & WS_EX_LAYERED);
    EXPECT_FALSE(window->controller().UpdateView());
    EXPECT_EQ(window->controller().redrawCount(), 1u);

    // Half the download: the bar and the text change once, then stay.
    window->controller().OnUpdaterEvent(1, 1, 1000, 500);
    EXPECT_TRUE(window->controller().UpdateView());
    EXPECT_FALSE(window->controller().UpdateView());
    EXPECT_EQ(window->controller().redrawCount(), 2u);
}

TEST_F(LauncherWindowWin32Test, AWindowOfNoSizeIsNeverDrawn) {
    open(0, 0);
    ASSERT_NE(window->hwnd(), nullptr);
    EXPECT_EQ(window->controller().redrawCount(), 0u);
    window->controller().OnUpdaterEvent(1, 1, 1000, 500);
    EXPECT_FALSE(window->controller().UpdateView());
    EXPECT_EQ(window->controller().redrawCount(), 0u);
}

// The first visible top-level window of this process in the system's stacking order.
HWND topWindowOfThisProcess() {
    for (HWND h = GetTopWindow(nullptr); h; h = GetWindow(h, GW_HWNDNEXT)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(h)) return h;
    }
    return nullptr;
}

// What the box's own loop shows once the whole stack is up, looked at on the window's thread between
// two messages, so that no window is caught halfway through being shown.
struct BoxCheck {
    HWND main = nullptr;
    HWND box = nullptr;
    HWND top = nullptr;
    bool done = false;
};
BoxCheck boxCheck;

VOID CALLBACK lookAtTheBox(HWND, UINT, UINT_PTR timer, DWORD) {
    if (boxCheck.done) return;
    boxCheck.box = FindWindowW(nullptr, L"系统提示");
    if (!boxCheck.box || !IsWindowVisible(boxCheck.main)) return;
    boxCheck.top = topWindowOfThisProcess();
    boxCheck.done = true;
    KillTimer(nullptr, timer);
    // The player answers; the box's loop returns to the window's tick.
    PostMessageW(boxCheck.box, WM_COMMAND, IDOK, 0);
}

TEST_F(LauncherWindowWin32Test, TheUpdateErrorBoxStaysInFrontOfTheWholeStack) {
    configure(300, 200);
    WindowServices services = stillServices();
    std::function<void(unsigned, int, double, double)> updater;
    services.startUpdater = [&](std::function<void(unsigned, int, double, double)> callback) {
        updater = std::move(callback);
    };
    services.buildWebUrl = [] { return std::string("about:blank"); };
    Game_MainDialog dialog(services);
    ASSERT_TRUE(dialog.OnInitDialog());
    ASSERT_TRUE(updater);
    boxCheck = BoxCheck{};
    boxCheck.main = dialog.mainWindow()->hwnd();
    ASSERT_NE(SetTimer(nullptr, 0, 20, lookAtTheBox), 0u);
    // The error comes before the stack has finished appearing: the windows shown after the box opened
    // must not cover it.
    updater(1, 1102, 0, 0);
    ASSERT_TRUE(test::pumpMessagesUntil([] { return boxCheck.done && !IsWindow(boxCheck.box); }));
    ASSERT_NE(boxCheck.box, nullptr) << "no error box";
    EXPECT_EQ(boxCheck.top, boxCheck.box) << "the error box is behind a launcher window";
}

BOOL CALLBACK addIfVisible(HWND hwnd, LPARAM list) {
    if (IsWindowVisible(hwnd)) reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
    return TRUE;
}

// This thread's visible top-level windows.
std::vector<HWND> visibleWindows() {
    std::vector<HWND> found;
    EnumThreadWindows(GetCurrentThreadId(), addIfVisible, reinterpret_cast<LPARAM>(&found));
    return found;
}

TEST_F(LauncherWindowWin32Test, TheWholeStackLeavesTheScreenWhenTheClosingStarts) {
    configure(300, 200);
    std::vector<unsigned> reports;
    WindowServices services = stillServices();
    services.sendReport = [&reports](unsigned type, const std::string&) { reports.push_back(type); };
    Game_MainDialog dialog(services);
    ASSERT_TRUE(dialog.OnInitDialog());
    // The children appear one after another as the loop runs; the main window comes last.
    ASSERT_TRUE(test::waitFor([&] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        return IsWindowVisible(dialog.mainWindow()->hwnd()) != FALSE;
    }));
    ASSERT_GE(visibleWindows().size(), 3u);  // owner, main window, mask (and the page)
    for (HWND h : visibleWindows())
        EXPECT_FALSE(GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOPMOST)
            << "a window of the stack stays always on top";

    dialog.OnClose();
    EXPECT_EQ(reports, std::vector<unsigned>{1014});
    EXPECT_TRUE(dialog.closing());
    EXPECT_TRUE(visibleWindows().empty()) << visibleWindows().size() << " windows still show";
}

SIZE sizeOf(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return {r.right - r.left, r.bottom - r.top};
}

TEST_F(LauncherWindowWin32Test, OnAScreenOfAnotherScaleTheWholeStackTakesItsSizeAndIsDrawnAgain) {
    configure(300, 200);
    Game_MainDialog dialog(stillServices());
    ASSERT_TRUE(dialog.OnInitDialog());
    CVeltranoDlg& main = *dialog.mainWindow();
    WindowController& controller = main.controller();
    const double before = controller.scale();
    EXPECT_EQ(sizeOf(main.hwnd()).cx, controller.scaled(300));
    // Twice the scale of the screen the window started on.
    const UINT dpi = static_cast<UINT>(before * 96 * 2);
    RECT start{};
    GetWindowRect(main.hwnd(), &start);
    RECT suggested{start.left + 10, start.top + 20, start.left + 10 + 600 * static_cast<LONG>(before),
                   start.top + 20 + 400 * static_cast<LONG>(before)};
    const unsigned redraws = controller.redrawCount();
    SendMessageW(main.hwnd(), 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));

    RECT now{};
    GetWindowRect(main.hwnd(), &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.right, suggested.right);
    EXPECT_EQ(now.bottom, suggested.bottom);
    EXPECT_DOUBLE_EQ(controller.scale(), before * 2);
    EXPECT_EQ(controller.redrawCount(), redraws + 1);
    // The close button's hit area is the scaled one.
    const LauncherConfig& cfg = *LauncherConfig::instance();
    const int right = controller.scaled(cfg.close_btn_x() + cfg.close_btn_width());
    const int bottom = controller.scaled(cfg.close_btn_y() + cfg.close_btn_height());
    EXPECT_TRUE(controller.closeButtonHit(right, bottom));
    EXPECT_FALSE(controller.closeButtonHit(right + 1, bottom));
    // The owner and the mask cover the main window; the page keeps its scaled offset and size.
    ASSERT_NE(dialog.mask(), nullptr);
    RECT mask{}, owner{};
    GetWindowRect(dialog.mask()->hwnd(), &mask);
    GetWindowRect(GetWindow(main.hwnd(), GW_OWNER), &owner);
    EXPECT_TRUE(EqualRect(&mask, &now));
    EXPECT_TRUE(EqualRect(&owner, &now));
    if (HWND web = FindWindowW(L"VeltranoWebDialog", nullptr)) {
        RECT page{};
        GetWindowRect(web, &page);
        EXPECT_EQ(page.left - now.left, controller.scaled(20));
        EXPECT_EQ(page.top - now.top, controller.scaled(30));
        EXPECT_EQ(page.right - page.left, controller.scaled(200));
        EXPECT_EQ(page.bottom - page.top, controller.scaled(120));
    }
}

}  // namespace
}  // namespace veltrano
