/*
 * Shows a mask image over the page, stretched to the window size from the launcher config. It is
 * prerendered into a surface at the widget's scale so that each draw only paints that surface.
 * OnInitDialog must set the rect before compose, which reads it. A scale change composes again and
 * queues a draw. Input is passed through from the moment the area is realized.
 */
#include "ui/CVeltranoMaskDlg.h"

#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "window/ViewMath.h"

namespace veltrano {

CVeltranoMaskDlg::CVeltranoMaskDlg(DialogOwner* owner) : CBaseDialog(owner) {
    maskImage_ = loadImage(skinImagePath("/res/mask.png"));
}

CVeltranoMaskDlg::~CVeltranoMaskDlg() {
    if (maskImage_) cairo_surface_destroy(maskImage_);
    if (composed_) cairo_surface_destroy(composed_);
}

GtkWidget* CVeltranoMaskDlg::createWidget() {
    writeLog("CVeltranoMaskDlg::OnCreate()");
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(area, "realize", G_CALLBACK(onRealize), this);
    g_signal_connect(area, "notify::scale-factor", G_CALLBACK(onScaleChanged), this);
    return area;
}

bool CVeltranoMaskDlg::OnInitDialog() {
    writeLog("CVeltranoMaskDlg::OnInitDialog()");
    const LauncherConfig& cfg = *LauncherConfig::instance();
    // A size that is not positive becomes 0, which leaves no composition.
    int w = cfg.win_width() > 0 ? cfg.win_width() : 0;
    int h = cfg.win_height() > 0 ? cfg.win_height() : 0;
    setRect(0, 0, w, h);
    compose();
    return true;
}

// The surface is the rect's size times the scale, with a matching device scale, so drawing in
// window units lands on device pixels: 800x600 at scale 2 makes a 1600x1200 surface. A missing
// image, an empty size or a failed surface leaves composed_ null.
void CVeltranoMaskDlg::compose() {
    const DialogRect r = rect();
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (composed_) cairo_surface_destroy(composed_);
    composed_ = nullptr;
    // Made at device pixels, so the mask is drawn from its image at the screen's scale.
    const int scale = widget_ ? gtk_widget_get_scale_factor(widget_) : 1;
    if (maskImage_ && w > 0 && h > 0) {
        composed_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * scale, h * scale);
        if (cairo_surface_status(composed_) == CAIRO_STATUS_SUCCESS) {
            cairo_surface_set_device_scale(composed_, scale, scale);
            cairo_t* cr = cairo_create(composed_);
            cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
            drawImage(cr, maskImage_, 0, 0, w, h);
            cairo_destroy(cr);
        } else {
            cairo_surface_destroy(composed_);
            composed_ = nullptr;
        }
    }
}

// Composes again at the new scale before redrawing, so the mask is not painted from the old
// resolution.
void CVeltranoMaskDlg::onScaleChanged(GtkWidget* widget, GParamSpec*, gpointer self) {
    static_cast<CVeltranoMaskDlg*>(self)->compose();
    gtk_widget_queue_draw(widget);
}

void CVeltranoMaskDlg::onRealize(GtkWidget* widget, gpointer) {
    // The overlay's pass-through alone still lets the area's own window take the clicks.
    if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_set_pass_through(window, TRUE);
}

// Paints the prepared surface unchanged; when there is none, nothing is drawn.
gboolean CVeltranoMaskDlg::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* mask = static_cast<CVeltranoMaskDlg*>(self);
    if (mask->composed_) {
        cairo_set_source_surface(cr, mask->composed_, 0, 0);
        cairo_paint(cr);
    }
    return FALSE;
}

}  // namespace veltrano
