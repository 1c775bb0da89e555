#pragma once
// The click-through overlay above the page, drawn once from "res/mask.png".

#include <memory>

#include "winui/CBaseDialog.h"

namespace veltrano {

class CVeltranoMaskDlg : public CBaseDialog {
public:
    CVeltranoMaskDlg(DialogOwner* owner, HWND parent);
    ~CVeltranoMaskDlg() override;

    // Moving only moves this window: the main window leads the stack.
    void OnMove(int /*x*/, int /*y*/) override {}
    // A close request closes the mask itself.
    void OnClose() override { defaultProcessing(WM_CLOSE, 0, 0); }
    // Sizes the mask to the stack at `scale` and composes it again; true when it was drawn.
    bool fit(int width, int height, double scale);

protected:
    const wchar_t* className() const override { return L"CVeltranoMaskDlg"; }
    LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnInitDialog() override;

private:
    bool compose();

    std::unique_ptr<Gdiplus::Image> maskImage_;
    double scale_ = 1.0;
};

}  // namespace veltrano
