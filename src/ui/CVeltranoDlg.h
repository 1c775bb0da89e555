#pragma once
// The window the player sees: skin, progress bar, status line and close button, drawn with cairo
// and pango. What it shows and does comes from its WindowController.

#include <gtk/gtk.h>

#include <array>
#include <string>
#include <vector>

#include "ui/CBaseDialog.h"
#include "window/WindowController.h"

namespace veltrano {

class CVeltranoDlg : public CBaseDialog, private WindowToolkit {
public:
    CVeltranoDlg(DialogOwner* owner, WindowServices services);
    ~CVeltranoDlg() override;

    WindowController& controller() { return controller_; }
    // The main window ignores close requests; the close button closes the owner instead.
    void OnClose() override {}
    void handleCloseMessage() override { OnClose(); }
    void OnMove(int x, int y) override;
    // Left button at client point (x, y): the close button, else a window drag.
    void OnLButtonDown(int x, int y, GdkEventButton* event);

protected:
    GtkWidget* createWidget() override;
    bool OnInitDialog() override;

private:
    class Painter;

    cairo_surface_t* image(SkinImage which) const { return images_[static_cast<size_t>(which)]; }

    void placeWindow(int width, int height) override;
    double scaleFactor() override;
    std::vector<std::string> installedFontFamilies() override;
    void startTimer(unsigned periodMs) override;
    bool redraw() override;
    void showMessageBox(const std::string& text, bool untilAnswered) override;
    void wait(int milliseconds) override;

    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean onTimer(gpointer self);
    static void onScaleChanged(GtkWidget* widget, GParamSpec*, gpointer self);

    std::array<cairo_surface_t*, kSkinImageCount> images_{};
    guint timer_ = 0;
    GtkWidget* messageBox_ = nullptr;
    WindowController controller_;
};

}  // namespace veltrano
