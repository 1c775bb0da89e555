/*
 * Gives the launcher's skinned Win32 windows a shared base. create() makes the window with the
 * subclass's class name, extended style and text, then OnInitDialog runs the OnInit hook and
 * records the window's first rectangle. WM_CLOSE and WM_MOVE go to virtual handlers and every
 * other message to DefWindowProcW. The free functions centre a window on its monitor's work area
 * and work out its DPI scale. composeLayered draws a whole window with GDI+ into a premultiplied
 * 32-bit DIB and hands it to UpdateLayeredWindow.
 */
#include "winui/CBaseDialog.h"

// GDI+'s headers expect the COM declarations and the min/max helpers of the Windows headers.
#include <objidl.h>

#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>

#include <cstring>

#include "platform/Wide.h"

namespace veltrano {

CBaseDialog::CBaseDialog(DialogOwner* owner, HWND parent) : owner_(owner), parent_(parent) {}

CBaseDialog::~CBaseDialog() = default;

bool CBaseDialog::create() {
    // The result is OnInitDialog's, which is true in this base.
    if (!createWindow(className(), extendedStyle(), windowText(), parent_)) return false;
    return OnInitDialog();
}

bool CBaseDialog::OnInitDialog() {
    OnInit();
    // Read after OnInit, so any sizing or placing done there is included.
    GetWindowRect(hwnd_, &initialRect_);
    return true;
}

LRESULT CBaseDialog::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_MOVE:
            // The coordinates are signed 16-bit values; casting to short keeps positions left of
            // or above the primary monitor negative, so 0xFFF6 reads as -10.
            OnMove(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
            return 0;
        default:
            return defaultProcessing(message, wParam, lParam);
    }
}

LRESULT CBaseDialog::defaultProcessing(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd_, message, wParam, lParam);
}

void CBaseDialog::OnClose() {
    if (owner_ && forwardCloseToOwner_) {
        owner_->OnClose();
        return;
    }
    // Default processing of WM_CLOSE destroys the window.
    if (hwnd_) defaultProcessing(WM_CLOSE, 0, 0);
}

void CBaseDialog::moveTo(int x, int y) {
    if (hwnd_) SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
}

void CBaseDialog::show() {
    if (hwnd_) ShowWindow(hwnd_, SW_SHOW);
}

void centreWindow(HWND hwnd, int width, int height) {
    // Negative sizes are clamped to 0.
    width = std::max(width, 0);
    height = std::max(height, 0);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    // This uses the work area of the window's monitor (the primary one if none), falling back to
    // the whole primary screen when that fails.
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &info)) area = info.rcWork;
    // On a work area 1920 wide, a 600-wide window gets x = 660. A window wider than the area gets
    // a negative offset and overhangs both sides equally.
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    SetWindowPos(hwnd, HWND_TOP, x, y, width, height, SWP_NOACTIVATE);
}

double windowScale(HWND hwnd) {
    // Looked up at run time: older systems have only the system-wide value.
    using DpiForWindow = UINT(WINAPI*)(HWND);
    // The function is looked up once, on the first call, and reused afterwards.
    static const auto dpiForWindow = reinterpret_cast<DpiForWindow>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = hwnd && dpiForWindow ? dpiForWindow(hwnd) : 0;
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        dpi = screen ? static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX)) : 0;
        if (screen) ReleaseDC(nullptr, screen);
    }
    // 96 DPI gives 1 and 144 gives 1.5; a DPI that cannot be read gives 1.
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

void setSkinInterpolation(Gdiplus::Graphics& g, double scale) {
    // At scale 1 the graphics keep their default interpolation.
    if (scale != 1) g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
}

bool composeLayered(HWND hwnd, const BLENDFUNCTION& blend, DWORD extraExStyle,
                    const std::function<void(Gdiplus::Graphics&, int w, int h)>& draw) {
    if (!hwnd) return false;
    RECT r;
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    const LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    // The window becomes layered even when the size check below then fails.
    if (!(ex & WS_EX_LAYERED)) SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex | WS_EX_LAYERED | extraExStyle);
    if (w <= 0 || h <= 0) return false;

    HDC screen = GetDC(hwnd);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // Rows top-down, so that the GDI+ bitmap below can draw straight into them.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // 32 bits are 4 bytes per pixel, so a 400 x 300 window needs 480000 bytes.
    info.bmiHeader.biSizeImage = static_cast<DWORD>(w) * 4 * static_cast<DWORD>(h);
    void* bits = nullptr;
    HBITMAP dib = memory ? CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    bool ok = dib && bits;
    if (ok) {
        // Zeroed pixels are fully transparent, so whatever draw() leaves untouched is invisible
        // and takes no clicks.
        std::memset(bits, 0, info.bmiHeader.biSizeImage);
        HGDIOBJ previous = SelectObject(memory, dib);
        {
            // Premultiplied, as the system wants the picture of a per-pixel-alpha window.
            Gdiplus::Bitmap canvas(w, h, w * 4, PixelFormat32bppPARGB, static_cast<BYTE*>(bits));
            Gdiplus::Graphics g(&canvas);
            g.SetSmoothingMode(Gdiplus::SmoothingModeNone);
            // Half-pixel offset puts pixel centres on the grid, so images land on whole pixels.
            g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
            draw(g, w, h);
            // The block ends the GDI+ objects after a synchronous flush, before the system reads
            // the DIB.
            g.Flush(Gdiplus::FlushIntentionSync);
        }
        // The picture is placed at the window's current screen position, so the window does not
        // move.
        POINT destination{r.left, r.top};
        SIZE size{w, h};
        POINT source{0, 0};
        ok = UpdateLayeredWindow(hwnd, screen, &destination, &size, memory, &source, 0,
                                 const_cast<BLENDFUNCTION*>(&blend), ULW_ALPHA);
        // The previous object is selected back so the DIB is no longer in the DC when it is
        // deleted below.
        SelectObject(memory, previous);
    }
    if (dib) DeleteObject(dib);
    if (memory) DeleteDC(memory);
    ReleaseDC(hwnd, screen);
    return ok;
}

std::unique_ptr<Gdiplus::Image> CBaseDialog::loadImage(const std::string& utf8Path) {
    const std::wstring path = toWide(utf8Path);
    auto image = std::make_unique<Gdiplus::Image>(path.c_str());
    // A file that is missing or unreadable leaves a status other than Ok; an image with a zero
    // dimension is rejected as well.
    if (image->GetLastStatus() != Gdiplus::Ok || image->GetWidth() == 0 || image->GetHeight() == 0)
        return nullptr;
    return image;
}

void CBaseDialog::drawImage(Gdiplus::Graphics& g, Gdiplus::Image* image, int x, int y, int w, int h) {
    if (!image || w <= 0 || h <= 0) return;
    // Mirrored edges keep a stretched image from fading into transparency along its border.
    Gdiplus::ImageAttributes edges;
    edges.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
    // The source rectangle is the whole image in its own pixels, scaled to fit the destination.
    g.DrawImage(image, Gdiplus::Rect(x, y, w, h), 0, 0, static_cast<INT>(image->GetWidth()),
                static_cast<INT>(image->GetHeight()), Gdiplus::UnitPixel, &edges);
}

}  // namespace veltrano
