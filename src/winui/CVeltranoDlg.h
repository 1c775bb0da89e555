#pragma once
// The window the player sees on Windows: skin, progress bar, status line and close button, drawn
// with GDI+ into a layered window. What it shows and does comes from its WindowController.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "window/WindowController.h"
#include "winui/CBaseDialog.h"

namespace veltrano {

class CVeltranoDlg : public CBaseDialog, private WindowToolkit {
public:
    static constexpr UINT_PTR kTimerId = 1000;

    CVeltranoDlg(DialogOwner* owner, HWND parent, WindowServices services);
    ~CVeltranoDlg() override;

    WindowController& controller() { return controller_; }
    // The main window ignores close requests; the close button closes the owner instead.
    void OnClose() override {}
    void OnMove(int x, int y) override;
    // Left button at client point (x, y): the close button, else a window drag.
    void OnLButtonDown(int x, int y);

protected:
    const wchar_t* className() const override { return L"CVeltranoDlg"; }
    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnInitDialog() override;

private:
    class Painter;

    Gdiplus::Image* image(SkinImage which) const { return images_[static_cast<size_t>(which)].get(); }
    // The owner dialog's window, which owns this one in the system's sense.
    HWND ownerWindow() const { return hwnd_ ? GetWindow(hwnd_, GW_OWNER) : nullptr; }

    void placeWindow(int width, int height) override;
    double scaleFactor() override { return windowScale(hwnd_); }
    // The system's new scale for the window and the rectangle it suggests.
    void OnDpiChanged(unsigned dpi, const RECT& suggested);
    std::vector<std::string> installedFontFamilies() override;
    void startTimer(unsigned periodMs) override;
    bool redraw() override;
    void showMessageBox(const std::string& text, bool untilAnswered) override;
    void wait(int milliseconds) override;

    std::array<std::unique_ptr<Gdiplus::Image>, kSkinImageCount> images_;
    HICON icon_ = nullptr;
    WindowController controller_;
};

}  // namespace veltrano
