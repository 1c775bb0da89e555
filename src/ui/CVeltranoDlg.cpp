/*
 * Implements the main window as a GTK drawing area whose drawing, clicks and timing are left to a
 * WindowController, while this class provides the toolkit services the controller calls back into.
 * The controller works in device pixels. The draw handler scales cairo down by the controller's
 * scale and gives it a Painter that renders skin images and centred pango text. The press handler
 * multiplies click coordinates by the same scale before testing them. Skin images are loaded once
 * in the constructor and released in the destructor, together with the timer and any open message
 * box.
 */
#include "ui/CVeltranoDlg.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <vector>

namespace veltrano {

// Adapts one cairo context to WindowPainter for a single draw. It keeps a reference to the dialog
// only to reach its loaded images, so it must not outlive the draw handler that builds it.
class CVeltranoDlg::Painter : public WindowPainter {
public:
    Painter(const CVeltranoDlg& dlg, cairo_t* cr) : dlg_(dlg), cr_(cr) {}

    void drawImage(SkinImage image, const PixelRect& r) override {
        CBaseDialog::drawImage(cr_, dlg_.image(image), r.x, r.y, r.width, r.height);
    }
    // A null image draws nothing. At scale 1 the image is placed 1:1 at the rect's corner and only
    // the rect is filled, so its top-left rect-sized part shows. Otherwise the rect is clipped and
    // the image is enlarged about that corner: a 10x10 rect at scale 2 shows the image's top-left
    // 5x5 pixels. Save and restore keep the clip and the transform out of later draws.
    void drawImagePart(SkinImage image, const PixelRect& r, double scale) override {
        cairo_surface_t* surface = dlg_.image(image);
        if (!surface) return;
        cairo_save(cr_);
        if (scale == 1) {
            cairo_set_source_surface(cr_, surface, r.x, r.y);
            cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
            cairo_fill(cr_);
        } else {
            cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
            cairo_clip(cr_);
            cairo_translate(cr_, r.x, r.y);
            cairo_scale(cr_, scale, scale);
            cairo_set_source_surface(cr_, surface, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
            cairo_paint(cr_);
        }
        cairo_restore(cr_);
    }
    void drawText(const std::string& utf8, const PixelRect& box, const TextStyle& style) override {
        PangoLayout* layout = pango_cairo_create_layout(cr_);
        PangoFontDescription* font = pango_font_description_new();
        pango_font_description_set_family(font, style.family.c_str());
        // Sets the size in pixels, scaled to pango units.
        pango_font_description_set_absolute_size(font, style.pixelSize * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_text(layout, utf8.c_str(), -1);
        pango_layout_set_width(layout, box.width * PANGO_SCALE);
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(layout, &tw, &th);
        cairo_save(cr_);
        cairo_rectangle(cr_, box.x, box.y, box.width, box.height);
        cairo_clip(cr_);
        cairo_set_source_rgba(cr_, style.red / 255.0, style.green / 255.0, style.blue / 255.0, 1.0);
        cairo_move_to(cr_, box.x, box.y + (box.height - th) / 2.0);
        pango_cairo_show_layout(cr_, layout);
        cairo_restore(cr_);
        g_object_unref(layout);
    }

private:
    const CVeltranoDlg& dlg_;
    cairo_t* cr_;
};

// Images are indexed in SkinImage order from skinImageFiles, and each loadImage result is stored
// as it is. drawImagePart skips a null one.
CVeltranoDlg::CVeltranoDlg(DialogOwner* owner, WindowServices services)
    : CBaseDialog(owner), controller_(*this, owner, std::move(services)) {
    const auto files = skinImageFiles();
    for (size_t i = 0; i < kSkinImageCount; ++i) images_[i] = loadImage(files[i]);
}

// The timer is removed first so onTimer can no longer run on a destroyed dialog. A non-blocking
// message box still open is destroyed with it.
CVeltranoDlg::~CVeltranoDlg() {
    if (timer_) g_source_remove(timer_);
    if (messageBox_) gtk_widget_destroy(messageBox_);
    for (cairo_surface_t* s : images_)
        if (s) cairo_surface_destroy(s);
}

// Drawing areas get no presses without the button-press mask. Each handler receives this dialog as
// its user data.
GtkWidget* CVeltranoDlg::createWidget() {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(area, "draw", G_CALLBACK(onDraw), this);
    g_signal_connect(area, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(area, "notify::scale-factor", G_CALLBACK(onScaleChanged), this);
    return area;
}

bool CVeltranoDlg::OnInitDialog() {
    controller_.init();
    return true;
}

// GTK places and sizes widgets in units of the desktop's scale and draws them at device pixels; the
// controller's layout is in device pixels, so lengths are divided here and clicks multiplied.
double CVeltranoDlg::scaleFactor() {
    // Reports 1 until the widget exists.
    return widget_ ? gtk_widget_get_scale_factor(widget_) : 1;
}

void CVeltranoDlg::placeWindow(int width, int height) {
    const double scale = controller_.scale();
    // Rounds up so the area covers the whole device-pixel layout: 801x600 at scale 2 becomes
    // 401x300.
    setRect(0, 0, static_cast<int>(std::ceil(width / scale)), static_cast<int>(std::ceil(height / scale)));
}

void CVeltranoDlg::onScaleChanged(GtkWidget* widget, GParamSpec*, gpointer self) {
    static_cast<CVeltranoDlg*>(self)->controller_.setScale(gtk_widget_get_scale_factor(widget));
}

// When there is no font map, n stays 0 and the list is empty. Only the array pango returned is
// freed.
std::vector<std::string> CVeltranoDlg::installedFontFamilies() {
    std::vector<std::string> families;
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoFontFamily** list = nullptr;
    int n = 0;
    if (map) pango_font_map_list_families(map, &list, &n);
    for (int i = 0; i < n; ++i) families.emplace_back(pango_font_family_get_name(list[i]));
    g_free(list);
    return families;
}

void CVeltranoDlg::startTimer(unsigned periodMs) {
    // Repeats every periodMs, because onTimer always asks to continue, until the destructor
    // removes the source.
    timer_ = g_timeout_add(periodMs, onTimer, this);
}

// Only queues a draw; onDraw does the painting later. It returns true whether or not there is a
// widget.
bool CVeltranoDlg::redraw() {
    if (widget_) gtk_widget_queue_draw(widget_);
    return true;
}

gboolean CVeltranoDlg::onTimer(gpointer self) {
    static_cast<CVeltranoDlg*>(self)->controller_.tick();
    return G_SOURCE_CONTINUE;
}

// Has two modes. untilAnswered blocks in gtk_dialog_run and destroys the box afterwards. Otherwise
// the box is shown and this returns at once, and its response handler clears messageBox_ and
// destroys the box.
void CVeltranoDlg::showMessageBox(const std::string& text, bool untilAnswered) {
    GtkWidget* top = widget_ ? gtk_widget_get_toplevel(widget_) : nullptr;
    GtkWindow* parent = top && gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
    // Transient for the launcher's toplevel, so it stays above the window and its page.
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), WindowController::kMessageTitle);
    gtk_window_set_position(GTK_WINDOW(box), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    if (untilAnswered) {
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        return;
    }
    // Only one non-blocking box is kept: a newer one replaces the one still open.
    if (messageBox_) gtk_widget_destroy(messageBox_);
    // Not run in a nested loop: the timer keeps ticking the scheduler while the box is open.
    messageBox_ = box;
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer self) {
                         static_cast<CVeltranoDlg*>(self)->messageBox_ = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     this);
    gtk_widget_show(box);
}

// Runs a nested main loop, so drawing, clicks and the timer go on during the wait. A one-shot
// timeout quits the loop and removes itself. Zero or negative waits return at once.
void CVeltranoDlg::wait(int milliseconds) {
    if (milliseconds <= 0) return;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(
        static_cast<guint>(milliseconds),
        +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

void CVeltranoDlg::OnMove(int x, int y) {
    // The parts share one toplevel, so the stack already moved; keep the siblings at their offsets.
    if (owner_) owner_->moveChildren(this, x, y);
}

// A hit on the close button closes the owner. Any other left press asks the window manager to drag
// the toplevel, using the event's root coordinates; with no event, nothing happens.
void CVeltranoDlg::OnLButtonDown(int x, int y, GdkEventButton* event) {
    if (controller_.closeButtonHit(x, y)) {
        if (owner_) owner_->OnClose();
        return;
    }
    GtkWidget* top = widget_ ? gtk_widget_get_toplevel(widget_) : nullptr;
    if (event && top && gtk_widget_is_toplevel(top))
        gtk_window_begin_move_drag(GTK_WINDOW(top), static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                   event->time);
}

// Only single left presses reach OnLButtonDown; double-click events do not. Every press is
// consumed. At scale 2, a click at (10.6, 3) becomes (21, 6).
gboolean CVeltranoDlg::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* dlg = static_cast<CVeltranoDlg*>(self);
    const double scale = dlg->controller_.scale();
    if (event->type == GDK_BUTTON_PRESS && event->button == 1)
        dlg->OnLButtonDown(static_cast<int>(event->x * scale), static_cast<int>(event->y * scale), event);
    return TRUE;
}

// Antialiasing is off so skin pixels stay crisp. The allocated size is turned into device pixels
// to match the cairo scale: 400x300 at scale 2 becomes 800x600.
gboolean CVeltranoDlg::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* dlg = static_cast<CVeltranoDlg*>(self);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const double scale = dlg->controller_.scale();
    int w = gtk_widget_get_allocated_width(dlg->widget_);
    int h = gtk_widget_get_allocated_height(dlg->widget_);
    if (scale != 1) {
        // Drawn in device pixels from the scaled layout, the same pixels the clicks are tested on.
        cairo_scale(cr, 1 / scale, 1 / scale);
        w = static_cast<int>(std::lround(w * scale));
        h = static_cast<int>(std::lround(h * scale));
    }
    Painter painter(*dlg, cr);
    dlg->controller_.paint(painter, w, h);
    return FALSE;
}

}  // namespace veltrano
