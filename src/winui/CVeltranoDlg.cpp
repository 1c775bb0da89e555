#include "winui/CVeltranoDlg.h"

#include <objidl.h>

#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>

#include <chrono>
#include <cwchar>

#include "config/Log.h"
#include "platform/Wide.h"

// Declared only for newer targets than this build's; the message is the same on every system.
#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace veltrano {

namespace {

const wchar_t kMessageBoxClass[] = L"#32770";

// Puts the launcher's message box in the always-on-top band when it first activates: the
// MB_TOPMOST flag alone is not honoured everywhere (wine ignores it).
LRESULT CALLBACK raiseMessageBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND window = reinterpret_cast<HWND>(wParam);
        wchar_t className[16] = {};
        GetClassNameW(window, className, 16);
        if (wcscmp(className, kMessageBoxClass) == 0 &&
            !(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST))
            SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

class CVeltranoDlg::Painter : public WindowPainter {
public:
    Painter(const CVeltranoDlg& dlg, Gdiplus::Graphics& g) : dlg_(dlg), g_(g) {}

    void drawImage(SkinImage image, const PixelRect& r) override {
        CBaseDialog::drawImage(g_, dlg_.image(image), r.x, r.y, r.width, r.height);
    }
    void drawImagePart(SkinImage image, const PixelRect& r, double scale) override {
        Gdiplus::Image* picture = dlg_.image(image);
        if (!picture) return;
        if (scale == 1) {
            g_.DrawImage(picture, Gdiplus::Rect(r.x, r.y, r.width, r.height), 0, 0, r.width, r.height,
                         Gdiplus::UnitPixel);
            return;
        }
        const auto real = [](double v) { return static_cast<Gdiplus::REAL>(v); };
        // Resampled: mirrored edges keep the part's border from fading into the transparency around.
        Gdiplus::ImageAttributes edges;
        edges.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
        g_.DrawImage(picture, Gdiplus::RectF(real(r.x), real(r.y), real(r.width), real(r.height)), 0.0f, 0.0f,
                     real(r.width / scale), real(r.height / scale), Gdiplus::UnitPixel, &edges);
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
        case WM_DPICHANGED:
            if (const auto* suggested = reinterpret_cast<const RECT*>(lParam))
                OnDpiChanged(LOWORD(wParam), *suggested);
            return 0;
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
        setSkinInterpolation(g, controller_.scale());
        Painter painter(*this, g);
        controller_.paint(painter, w, h);
    });
}

void CVeltranoDlg::showMessageBox(const std::string& text, bool /*untilAnswered*/) {
    // Always on top: a window of the stack shown or raised while the box is open (the stack appearing
    // step by step, the restacking after a drag) would cover it otherwise, even with an owner under
    // wine. Its own loop keeps dispatching the timer while it is open.
    HHOOK hook = SetWindowsHookExW(WH_CBT, raiseMessageBox, nullptr, GetCurrentThreadId());
    MessageBoxW(ownerWindow(), toWide(text).c_str(), toWide(WindowController::kMessageTitle).c_str(),
                MB_OK | MB_TOPMOST | MB_SETFOREGROUND);
    if (hook) UnhookWindowsHookEx(hook);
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

void CVeltranoDlg::OnDpiChanged(unsigned dpi, const RECT& suggested) {
    if (dpi == 0) return;
    // The system's rectangle keeps the window under the pointer while it is dragged across.
    SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    controller_.setScale(dpi / 96.0);
    if (owner_) owner_->scaleChanged(controller_.scale());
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
