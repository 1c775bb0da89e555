/*
 * Hosts a browser control in a rounded popup window owned by the given window. Create registers
 * the class once and makes the window, which windowProc binds to this object at WM_NCCREATE. It
 * then builds the browser. loadPages navigates to the local page, if one exists, and then to the
 * portal address. setScale and resize keep the corner region and the zoom in step with the stack's
 * scale. Close only destroys the window, and the browser object lives until the destructor.
 */
#include "winweb/CWebDialog.h"

#include <utility>

#include "config/Log.h"
#include "platform/FileUtils.h"
#include "platform/Wide.h"
#include "winweb/CXWebBrowser2.h"

namespace veltrano {

namespace {

const wchar_t kWindowClass[] = L"VeltranoWebDialog";

std::string localPagePath() {
    FileUtils* files = FileUtils::instance();
    return files ? files->launcherDirectory() + "res/index.html" : std::string();
}

}  // namespace

CWebDialog::CWebDialog(std::string pageAddress, Hooks hooks)
    : pageAddress_(std::move(pageAddress)), hooks_(std::move(hooks)) {}

CWebDialog::~CWebDialog() {
    Close();
    // Deleted here, not when the window goes: a close may arrive while a page's call is still
    // running inside the browser object.
    delete browser_;
}

bool CWebDialog::Create(HWND owner, int x, int y, int width, int height) {
    // A second Create fails while a window is alive, and works again once WM_NCDESTROY has cleared
    // hwnd_.
    if (hwnd_) return false;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    if (!GetClassInfoExW(instance, kWindowClass, &wc)) {
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        wc.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&wc)) {
            writeLog("web dialog: window class not registered, error %lu", GetLastError());
            return false;
        }
    }
    width_ = width;
    height_ = height;
    // this travels as the create parameter, and windowProc sets hwnd_ from it at WM_NCCREATE,
    // before CreateWindowExW returns.
    if (!CreateWindowExW(0, kWindowClass, L"", WS_POPUP | WS_CLIPCHILDREN, x, y, width, height, owner,
                         nullptr, instance, this)) {
        writeLog("web dialog: window not created, error %lu", GetLastError());
        // Cleared because WM_NCCREATE may already have set it before creation failed.
        hwnd_ = nullptr;
        return false;
    }
    // A browser from an earlier window of this object is replaced.
    delete browser_;
    browser_ = nullptr;
    auto* browser = new CXWebBrowser2(pageAddress_, localPagePath(), hooks_.onLogin,
                                      hooks_.isDownloadComplete && hooks_.isDownloadComplete());
    if (browser->create(hwnd_)) {
        browser_ = browser;
        // Script errors of the portal page never open the engine's dialogs over the launcher.
        browser_->setSilent(true);
    } else {
        writeLog("web dialog: the browser control could not be created");
        delete browser;
    }
    // True even without a browser: the window exists, and loadPages will then only log.
    return true;
}

void CWebDialog::loadPages() {
    std::string portal = hooks_.buildWebUrl ? hooks_.buildWebUrl() : std::string();
    // Falls back to the configured address when there is no hook or it returns an empty string.
    if (portal.empty()) portal = pageAddress_;
    // The address shows in the log (wine renders no page), without the player's token.
    std::string logged = portal;
    for (size_t at = logged.find("token="); at != std::string::npos; at = logged.find("token=", at + 1)) {
        // Only a parameter that starts after ? or & counts, so "mytoken=" is left alone.
        if (at == 0 || (logged[at - 1] != '?' && logged[at - 1] != '&')) continue;
        const size_t from = at + 6, end = logged.find('&', from);
        // For "a?x=1&token=abc&y=2", from points at "abc" and end at the next &, so 3 characters
        // become "***". With no & after the value, npos replaces up to the string's end.
        logged.replace(from, end == std::string::npos ? end : end - from, "***");
    }
    writeLog("web dialog: the page's address is %s", logged.c_str());
    if (!browser_) return;
    const std::string local = localPagePath();
    FileUtils* files = FileUtils::instance();
    if (files && !local.empty() && files->fileExists(local)) browser_->navigate(toWidePath(local));
    browser_->navigate(toWide(portal));
}

void CWebDialog::setScale(double scale) {
    // The negated test also turns a NaN scale into 1.
    if (!(scale > 0)) scale = 1;
    cornerEllipse_ = static_cast<int>(kCornerEllipse * scale + 0.5);
    applyRoundedRegion();
    // Rounded to the nearest percent, so a scale of 1.25 gives a zoom of 125.
    if (browser_) browser_->setZoom(static_cast<int>(100 * scale + 0.5));
}

void CWebDialog::resize(int width, int height) {
    if (!hwnd_) return;
    width_ = width;
    height_ = height;
    // The size change brings WM_SIZE, where the region and the browser follow the new size.
    SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

void CWebDialog::downloadCompleted() {
    if (browser_) browser_->setDownloadComplete(true);
}

void CWebDialog::Show(bool visible) {
    if (hwnd_) ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
}

void CWebDialog::moveTo(int x, int y) {
    if (hwnd_) SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
}

bool CWebDialog::preTranslateMessage(MSG* msg) {
    return browser_ && browser_->translateAccelerator(msg);
}

void CWebDialog::Close() {
    if (hwnd_) DestroyWindow(hwnd_);
}

void CWebDialog::applyRoundedRegion() {
    RECT client;
    if (!hwnd_ || !GetClientRect(hwnd_, &client)) return;
    HRGN region = CreateRoundRectRgn(client.left, client.top, client.right, client.bottom, cornerEllipse_,
                                     cornerEllipse_);
    // The window owns the region once it is set.
    if (region && !SetWindowRgn(hwnd_, region, TRUE)) DeleteObject(region);
}

LRESULT CALLBACK CWebDialog::windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<CWebDialog*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    // Messages that arrive before WM_NCCREATE, or after WM_NCDESTROY, find no object and get
    // default handling.
    auto* self = reinterpret_cast<CWebDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
        case WM_SIZE:
            // The region is the window's own and moves with it; only a new size needs a new one.
            self->applyRoundedRegion();
            if (self->browser_) self->browser_->fitToHost();
            break;
        case WM_DESTROY:
            // Only closed here: the object itself is deleted by the destructor or by a later
            // Create.
            if (self->browser_) self->browser_->close();
            break;
        case WM_NCDESTROY:
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            // A null hwnd_ makes Close, Show and resize do nothing afterwards.
            self->hwnd_ = nullptr;
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace veltrano
