/*
 * Drives the launcher's main window on top of whatever toolkit draws it. The constructor builds a
 * ProgressModel from the configured layout and download text and shares it with the updater's
 * callback. init() sets the scale, window size and font, starts the timer and the update, and
 * draws the first picture. Each tick then runs the scheduler, redraws only when the model's frame
 * changed, and polls the model, whose results are reported and whose error codes become message
 * boxes. paint() draws from the last stored frame and the scaled layout, and setScale() rebuilds
 * that layout from the configured one.
 */
#include "window/WindowController.h"

#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "platform/CommandLine.h"

namespace veltrano {

// The order must follow the SkinImage enum: background, fill, track, close.
std::array<std::string, kSkinImageCount> skinImageFiles() {
    return {skinImagePath("/res/bg.png"), skinImagePath("/res/process.png"),
            skinImagePath("/res/process_bg.png"), skinImagePath("/res/close.png")};
}

// login_ receives services_ after it has been moved in; this holds only because services_ is
// declared before login_.
WindowController::WindowController(WindowToolkit& toolkit, DialogOwner* owner, WindowServices services)
    : toolkit_(toolkit),
      owner_(owner),
      services_(std::move(services)),
      model_(std::make_shared<ProgressModel>(skinLayoutFrom(*LauncherConfig::instance()),
                                             LauncherConfig::instance()->downlaod_text())),
      baseLayout_(skinLayoutFrom(*LauncherConfig::instance())),
      layout_(baseLayout_),
      login_(this, owner, services_) {}

void WindowController::init() {
    const LauncherConfig& cfg = *LauncherConfig::instance();
    // Must come before any scaled() call below. On the first call framed_ is false, so it only
    // replaces the layout and draws nothing.
    setScale(toolkit_.scaleFactor());
    // At factor 1.5 a configured width of 400 becomes a 600-pixel window.
    toolkit_.placeWindow(scaled(cfg.win_width()), scaled(cfg.win_height()));
    fontName_ = chooseFont(toolkit_.installedFontFamilies(), cfg.font());
    writeLog("CVeltranoDlg FindSystemFont end");
    login_.starter().setLauncherCommandLine(applicationCommandLine());
    toolkit_.startTimer(kTimerPeriodMs);
    // The callback holds the shared model, so updater events may arrive on other threads from here
    // on.
    startUpdate(services_, model_);
    writeLog("CVeltranoDlg Updater start");
    UpdateView();
    login_.listen();
    writeLog("CVeltranoDlg End UpdateView");
}

void WindowController::tick() {
    // 30 ms is passed on as 0.03 seconds.
    if (services_.tickScheduler) services_.tickScheduler(kTimerPeriodMs / 1000.0f);
    UpdateView();
    pollUpdater();
}

bool WindowController::UpdateView() {
    ViewFrame f = currentFrame(*model_, services_);
    // An idle window is never drawn again; a picture that could not be drawn is tried again.
    if (framed_ && f == frame_) return false;
    // The frame is stored before redrawing because the toolkit's redraw calls paint(), which reads
    // frame_.
    frame_ = std::move(f);
    if (!toolkit_.redraw()) return false;
    framed_ = true;
    ++redraws_;
    return true;
}

void WindowController::pollUpdater() {
    const ProgressModel::PollResult r = model_->poll(windowNow(services_));
    reportPoll(r, model_->speedText(), services_);
    if (r.downloadComplete && onDownloadComplete_) onDownloadComplete_();
    if (r.errorCode) {
        // The configured error text is filled in with the code.
        const std::string text = formatErrorText(LauncherConfig::instance()->error_text(), r.errorCode);
        writeLog("CVeltranoDlg error box: %s", text.c_str());
        // The code is already marked shown, so the ticks while the box is open open no second one;
        // answering it is the window's own close request, which it ignores.
        toolkit_.showMessageBox(text, false);
    }
}

bool WindowController::OnCopyData(uint64_t dwData) {
    // Any other type is still answered as handled, so the message is never passed on.
    if (!isQuitRequest(dwData, LauncherConfig::instance()->process_data_type())) {
        writeLog("copy-data message of type %llu ignored: not the quit type",
                 static_cast<unsigned long long>(dwData));
        return true;
    }
    if (owner_) owner_->quit();
    return true;
}

bool WindowController::closeButtonHit(int x, int y) const {
    // This uses the scaled layout, so the hit area is the same rectangle paint() draws the close
    // image in.
    return veltrano::closeButtonHit(layout_, x, y);
}

void WindowController::setScale(double factor) {
    // Non-positive or NaN factors become 1, so a factor that is the same after this step changes
    // nothing.
    factor = usableScale(factor);
    if (factor == scale_) return;
    scale_ = factor;
    // Scaling from baseLayout_ rather than the current layout keeps rounding from piling up; going
    // from 1.5 back to 1 gives the configured values exactly.
    layout_ = scaleLayout(baseLayout_, scale_);
    model_->setLayout(layout_);
    // Before the first picture there is nothing to draw again.
    if (!framed_) return;
    // The frame may compare equal even though the text box and images moved, so clearing framed_
    // forces the redraw.
    framed_ = false;
    UpdateView();
}

void WindowController::paint(WindowPainter& painter, int w, int h) const {
    const LauncherConfig& cfg = *LauncherConfig::instance();
    painter.drawImage(SkinImage::Background, {0, 0, w, h});
    painter.drawImage(SkinImage::Close,
                      {layout_.closeX, layout_.closeY, layout_.closeWidth, layout_.closeHeight});
    painter.drawImage(SkinImage::ProcessBg,
                      {layout_.processX, layout_.processY, layout_.processBgWidth, layout_.processBgHeight});
    const FillRect& fill = frame_.fill;
    // At 0 % the fill is zero wide and is skipped. drawImagePart with scale_ crops the fill at its
    // scaled size instead of stretching it.
    if (fill.width > 0 && fill.height > 0)
        painter.drawImagePart(SkinImage::Process,
                              {fill.x, fill.y, static_cast<int>(fill.width), static_cast<int>(fill.height)},
                              scale_);
    // The text box sits at the scaled configured text position, with the track's size.
    if (frame_.hasText && !frame_.text.empty())
        painter.drawText(
            frame_.text,
            {scaled(cfg.download_text_x()), scaled(cfg.download_text_y()), layout_.processBgWidth,
             layout_.processBgHeight},
            {fontName_, scaled(cfg.font_size()), cfg.font_color_r(), cfg.font_color_g(), cfg.font_color_b()});
}

void WindowController::gameStarted() {
    if (owner_) owner_->quit();
}

void WindowController::showStartError(const std::string& message) {
    // Unlike the poll's error box, this one returns only once the player has answered it.
    toolkit_.showMessageBox(message, true);
}

}  // namespace veltrano
