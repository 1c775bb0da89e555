/*
 * Shows one mask picture, stretched to the window and smoothed for the current scale, in a layered
 * window that clicks pass through. OnInitDialog sizes it from the configured width and height at
 * the window's own scale, while fit takes a size and scale from the owner. Both paths store scale_
 * and then call compose, which redraws the whole picture.
 */
#include "winui/CVeltranoMaskDlg.h"

#include <objidl.h>

#include <algorithm>
using std::max;
using std::min;
#include <gdiplus.h>

#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "window/ViewMath.h"

namespace veltrano {

CVeltranoMaskDlg::CVeltranoMaskDlg(DialogOwner* owner, HWND parent) : CBaseDialog(owner, parent) {
    maskImage_ = loadImage(skinImagePath("/res/mask.png"));
}

CVeltranoMaskDlg::~CVeltranoMaskDlg() = default;

LRESULT CVeltranoMaskDlg::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) writeLog("CVeltranoMaskDlg::OnCreate()");
    return CBaseDialog::handleMessage(message, wParam, lParam);
}

bool CVeltranoMaskDlg::OnInitDialog() {
    writeLog("CVeltranoMaskDlg::OnInitDialog()");
    const LauncherConfig& cfg = *LauncherConfig::instance();
    scale_ = windowScale(hwnd_);
    placeCentred(scaleLength(cfg.win_width(), scale_), scaleLength(cfg.win_height(), scale_));
    compose();
    return true;
}

bool CVeltranoMaskDlg::fit(int width, int height, double scale) {
    if (!hwnd_) return false;
    // Stored before compose, because the drawing lambda reads scale_ to choose the interpolation.
    scale_ = scale;
    // SWP_NOMOVE keeps the current place, and the owner's moveChildren positions the mask
    // afterwards.
    SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    return compose();
}

bool CVeltranoMaskDlg::compose() {
    // Layered and transparent together: every click passes through to the windows below.
    return composeLayered(WS_EX_TRANSPARENT, [this](Gdiplus::Graphics& g, int w, int h) {
        setSkinInterpolation(g, scale_);
        drawImage(g, maskImage_.get(), 0, 0, w, h);
    });
}

}  // namespace veltrano
