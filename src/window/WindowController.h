#pragma once
// The main window's sequence, whatever toolkit draws it: the initialisation, the 30 ms tick, what a
// poll of the update leads to, the error text, where each part of the skin is drawn and which images
// it needs. A toolkit's window only draws, shows boxes and passes its events on.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game/Game.h"
#include "window/DialogOwner.h"
#include "window/LoginGate.h"
#include "window/ProgressModel.h"
#include "window/WindowServices.h"

namespace veltrano {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The main window's skin images; skinImageFiles() gives their files in this order.
enum class SkinImage { Background, Process, ProcessBg, Close };
constexpr size_t kSkinImageCount = 4;
std::array<std::string, kSkinImageCount> skinImageFiles();

struct TextStyle {
    std::string family;
    int pixelSize = 0;
    int red = 0, green = 0, blue = 0;
};

// Drawing primitives of a toolkit; a missing image draws nothing.
class WindowPainter {
public:
    // The whole image stretched over the rectangle.
    virtual void drawImage(SkinImage image, const PixelRect& where) = 0;
    // The image's top-left part, the image drawn `scale` times its own size, clipped to the
    // rectangle: the rectangle covers the image's (width / scale) x (height / scale) pixels.
    virtual void drawImagePart(SkinImage image, const PixelRect& where, double scale) = 0;
    // One line, centred both ways in the box, opaque in the style's colour.
    virtual void drawText(const std::string& utf8, const PixelRect& box, const TextStyle& style) = 0;

protected:
    ~WindowPainter() = default;
};

// What the controller asks of the toolkit's main window.
class WindowToolkit {
public:
    // Sizes the window (in its own pixels, at its scale) and centres it.
    virtual void placeWindow(int width, int height) = 0;
    // The window's pixels per 96-DPI unit of the configuration: 1 at 100 %, 1.5 at 144 DPI.
    virtual double scaleFactor() = 0;
    // The installed font families, in the order the system gives them.
    virtual std::vector<std::string> installedFontFamilies() = 0;
    // Calls WindowController::tick every periodMs from now on.
    virtual void startTimer(unsigned periodMs) = 0;
    // Draws the window again through WindowController::paint; false when nothing could be drawn.
    virtual bool redraw() = 0;
    // The message box titled WindowController::kMessageTitle, in front of every launcher window, with
    // the timer still ticking while it is open. untilAnswered: returns only once the player answered.
    virtual void showMessageBox(const std::string& text, bool untilAnswered) = 0;
    // A pause of the game start, with the loop running.
    virtual void wait(int milliseconds) = 0;

protected:
    ~WindowToolkit() = default;
};

class WindowController : private GameStartHost {
public:
    static constexpr unsigned kTimerPeriodMs = 30;
    static constexpr const char* kMessageTitle = "系统提示";

    // owner may be null (a window alone, in tests).
    WindowController(WindowToolkit& toolkit, DialogOwner* owner, WindowServices services);

    // The window's initialisation, once the toolkit's window exists: size, font, timer, the update
    // started, the first picture, the login handler.
    void init();
    // One timer tick: scheduler, view, poll.
    void tick();
    // Draws again when what the window shows changed; true when it was drawn.
    bool UpdateView();
    void pollUpdater();
    // The update's callback; may run on the extraction thread, so it only stores.
    void OnUpdaterEvent(unsigned state, int code, double total, double done) {
        model_->onUpdaterEvent(state, code, total, done);
    }
    // A copy-data message: quits when its dwData is the configured quit type. Always handled.
    bool OnCopyData(uint64_t dwData);
    // Whether a left click at client point (x, y), in the window's pixels, is on the close button.
    bool closeButtonHit(int x, int y) const;
    // The whole picture, bottom to top, for a window of w x h pixels.
    void paint(WindowPainter& painter, int w, int h) const;
    // The window moved to a screen of another scale: the layout follows, and the window is drawn
    // again. Placing the window at its new size is the toolkit's part.
    void setScale(double factor);
    double scale() const { return scale_; }
    // A configured length at the window's scale.
    int scaled(int units) const { return scaleLength(units, scale_); }

    // Called once when the update finished: the page may log in now.
    void setDownloadCompleteListener(std::function<void()> listener) {
        onDownloadComplete_ = std::move(listener);
    }

    LoginGate& login() { return login_; }
    ProgressModel& model() { return *model_; }
    const ViewFrame& lastFrame() const { return frame_; }
    unsigned redrawCount() const { return redraws_; }
    const std::string& fontName() const { return fontName_; }

private:
    void gameStarted() override;
    void showStartError(const std::string& message) override;
    void wait(int milliseconds) override { toolkit_.wait(milliseconds); }

    WindowToolkit& toolkit_;
    DialogOwner* owner_;
    WindowServices services_;
    // Shared with the updater's callback, which may outlive the window and runs on other threads.
    std::shared_ptr<ProgressModel> model_;
    // The configured layout, and the one at the window's scale that is drawn and hit.
    SkinLayout baseLayout_;
    SkinLayout layout_;
    double scale_ = 1.0;
    std::string fontName_ = "Arial";
    LoginGate login_;
    ViewFrame frame_;
    bool framed_ = false;
    unsigned redraws_ = 0;
    std::function<void()> onDownloadComplete_;
};

}  // namespace veltrano
