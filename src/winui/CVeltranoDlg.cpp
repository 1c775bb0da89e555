#include "winui/CVeltranoDlg.h"

#include <objidl.h>

#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>

#include <chrono>

#include "config/Log.h"
#include "platform/Wide.h"

namespace veltrano {

namespace {

struct OwnedSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK findOwned(HWND candidate, LPARAM data) {
    auto* search = reinterpret_cast<OwnedSearch*>(data);
    if (GetWindow(candidate, GW_OWNER) != search->owner) return TRUE;
    // Always-on-top windows a control may own (tooltips) are no part of the stack.
    if (GetWindowLongPtrW(candidate, GWL_EXSTYLE) & WS_EX_TOPMOST) return TRUE;
    search->found = candidate;
    return FALSE;
}

// The launcher's windows are each owned by the one below (main window, page, mask): the last of that
// chain is the top of the stack.
HWND topOfOwnedChain(HWND window) {
    for (HWND next = window; next;) {
        window = next;
        OwnedSearch search{window, nullptr};
        EnumThreadWindows(GetCurrentThreadId(), findOwned, reinterpret_cast<LPARAM>(&search));
        next = search.found;
    }
    return window;
}

}  // namespace

class CVeltranoDlg::Painter : public WindowPainter {
public:
    Painter(const CVeltranoDlg& dlg, Gdiplus::Graphics& g) : dlg_(dlg), g_(g) {}

    void drawImage(SkinImage image, const PixelRect& r) override {
        CBaseDialog::drawImage(g_, dlg_.image(image), r.x, r.y, r.width, r.height);
    }
    void drawImagePart(SkinImage image, const PixelRect& r) override {
        if (Gdiplus::Image* picture = dlg_.image(image))
            g_.DrawImage(picture, Gdiplus::Rect(r.x, r.y, r.width, r.height), 0, 0, r.width, r.height,
                         Gdiplus::UnitPixel);
    }
    void drawText(const std::string& utf8, const PixelRect& r, const TextStyle& style) override {
        const std::wstring family = toWide(style.family);
        const std::wstring text = toWide(utf8);
        Gdiplus::FontFamily fontFamily(family.c_str());
        Gdiplus::Font font(&fontFamily, static_cast<Gdiplus::REAL>(style.pixelSize),
                           Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
        Gdiplus::SolidBrush brush(Gdiplus::Color(255, static_cast<BYTE>(style.red),
                                                 static_cast<BYTE>(style.green),
                                                 static_cast<BYTE>(style.blue)));
        Gdiplus::StringFormat format;
        format.SetAlignment(Gdiplus::StringAlignmentCenter);
        format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
        // Grey-scale smoothing: coloured sub-pixels would show as fringes over the transparent parts.
        g_.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAliasGridFit);
        Gdiplus::RectF box(static_cast<Gdiplus::REAL>(r.x), static_cast<Gdiplus::REAL>(r.y),
                           static_cast<Gdiplus::REAL>(r.width), static_cast<Gdiplus::REAL>(r.height));
        g_.DrawString(text.c_str(), static_cast<INT>(text.size()), &font, box, &format, &brush);
    }

private:
    const CVeltranoDlg& dlg_;
    Gdiplus::Graphics& g_;
};

CVeltranoDlg::CVeltranoDlg(DialogOwner* owner, HWND parent, WindowServices services)
    : CBaseDialog(owner, parent), controller_(*this, owner, std::move(services)) {
    icon_ = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(135));
    const auto files = skinImageFiles();
    for (size_t i = 0; i < kSkinImageCount; ++i) images_[i] = loadImage(files[i]);
}

CVeltranoDlg::~CVeltranoDlg() {
    if (hwnd_) KillTimer(hwnd_, kTimerId);
}

bool CVeltranoDlg::OnInitDialog() {
    controller_.init();
    return true;
}

void CVeltranoDlg::placeWindow(int width, int height) {
    placeCentred(width, height);
    if (icon_) {
        SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
        SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
}

LRESULT CVeltranoDlg::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            if (wParam == kTimerId) controller_.tick();
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<LRESULT>(icon_);
        case WM_LBUTTONDOWN:
            OnLButtonDown(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
            return 0;
        case WM_MOVING: {
            const auto* r = reinterpret_cast<const RECT*>(lParam);
            if (r) OnMove(r->left, r->top);
            return TRUE;
        }
        case WM_EXITSIZEMOVE:
            // A window system may raise the dragged window above the ones it owns (wine without a
            // window manager does): the page and the mask go back on top.
            if (owner_) owner_->restackChildren();
            return 0;
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
            info->ptMaxSize.x = GetSystemMetrics(SM_CXMAXIMIZED) - 2 * GetSystemMetrics(SM_CXFRAME);
            info->ptMaxSize.y = GetSystemMetrics(SM_CYMAXIMIZED) - 2 * GetSystemMetrics(SM_CYFRAME);
            info->ptMinTrackSize.x = 200;
            info->ptMinTrackSize.y = 100;
            return defaultProcessing(message, wParam, lParam);
        }
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            if (data) controller_.OnCopyData(static_cast<uint64_t>(data->dwData));
            return TRUE;
        }
        default:
            return CBaseDialog::handleMessage(message, wParam, lParam);
    }
}

std::vector<std::string> CVeltranoDlg::installedFontFamilies() {
    std::vector<std::string> families;
    Gdiplus::InstalledFontCollection installed;
    const INT count = installed.GetFamilyCount();
    if (count > 0) {
        std::vector<Gdiplus::FontFamily> list(static_cast<size_t>(count));
        INT found = 0;
        installed.GetFamilies(count, list.data(), &found);
        for (INT i = 0; i < found; ++i) {
            WCHAR name[LF_FACESIZE] = {};
            if (list[static_cast<size_t>(i)].GetFamilyName(name, LANG_NEUTRAL) == Gdiplus::Ok)
                families.push_back(fromWide(name));
        }
    }
    return families;
}

void CVeltranoDlg::startTimer(unsigned periodMs) {
    SetTimer(hwnd_, kTimerId, periodMs, nullptr);
}

bool CVeltranoDlg::redraw() {
    // The picture stays with the system between compositions.
    return composeLayered(0, [this](Gdiplus::Graphics& g, int w, int h) {
        Painter painter(*this, g);
        controller_.paint(painter, w, h);
    });
}

void CVeltranoDlg::showMessageBox(const std::string& text, bool /*untilAnswered*/) {
    // Owned by the top of the stack, so the system keeps it above the page and the mask. Its own
    // loop keeps dispatching the timer while it is open.
    HWND owner = hwnd_ ? topOfOwnedChain(hwnd_) : nullptr;
    MessageBoxW(owner, toWide(text).c_str(), toWide(WindowController::kMessageTitle).c_str(),
                MB_OK | MB_SETFOREGROUND);
}

void CVeltranoDlg::wait(int milliseconds) {
    if (milliseconds <= 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        // Wakes for every message, and at the end of the pause at the latest.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // Left for the owner's loop, which ends on it.
                PostQuitMessage(static_cast<int>(msg.wParam));
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void CVeltranoDlg::OnMove(int /*x*/, int /*y*/) {
    if (!owner_ || !hwnd_) return;
    // The window rectangle, not the client point WM_MOVE carries: the stack follows the window's corner.
    RECT r;
    GetWindowRect(hwnd_, &r);
    if (HWND ownerWnd = ownerWindow())
        SetWindowPos(ownerWnd, nullptr, r.left, r.top, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
    owner_->moveChildren(this, r.left, r.top);
}

void CVeltranoDlg::OnLButtonDown(int x, int y) {
    if (controller_.closeButtonHit(x, y)) {
        // As a close message to the owner, which runs the closing.
        if (HWND ownerWnd = owner_ ? ownerWindow() : nullptr) SendMessageW(ownerWnd, WM_CLOSE, 0, 0);
        return;
    }
    // The system drags the window with the mouse, as if the caption had been grabbed.
    SendMessageW(hwnd_, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
}

}  // namespace veltrano
