// The real launcher under Xvfb, against a devserver: what the player sees on screen and what the
// launcher does when the player clicks.

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "XvfbSession.h"
#include "platform/WindowMessage.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"
#include "util/Encoding.h"

namespace veltrano::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Colour channels 0 to 255; Screenshot::at returns -1 in all three for a point off the image.
struct Rgb {
    int r, g, b;
};
// Lets gtest print colours in failure messages.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// Skin and page colours, far apart so a pixel tells which part it belongs to.
constexpr Rgb kBg{192, 48, 48};
constexpr Rgb kTrack{48, 48, 48};
constexpr Rgb kFill{32, 192, 32};
constexpr Rgb kClose{48, 48, 192};
constexpr Rgb kMask{255, 255, 0};
// kPage and kButton are the page's CSS colours #00ffff and #ff00ff in writePage; change both
// places together.
constexpr Rgb kPage{0, 255, 255};
constexpr Rgb kButton{255, 0, 255};

// Layout of the test skin (pixels inside the window).
constexpr int kWinW = 800, kWinH = 500;
// Window-relative pixels; with unitScale_ 1 the configuration gets these numbers unchanged.
constexpr int kWebX = 50, kWebY = 60, kWebW = 400, kWebH = 250;
constexpr int kTrackX = 100, kTrackY = 400, kTrackW = 420, kTrackH = 30;
// The fill is centred in the track: x = 100 + (420 - 400) / 2 = 110, y = 400 + (30 - 20) / 2 =
// 405.
constexpr int kFillW = 400, kFillH = 20;
constexpr int kCloseX = 750, kCloseY = 10, kCloseW = 30, kCloseH = 30;
// A mask square laid over the page's login button.
constexpr int kButtonMarkX = kWebX + 100, kButtonMarkY = kWebY + 50;

// Allows up to 12 per channel for rounding and blending; every colour here has a channel of at
// least 48, so a -1 off-image read matches none of them.
bool near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

// Timeout is in milliseconds; polls every 100 ms and checks once more after the deadline, so a
// condition met at the very end still counts.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

bool writePng(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& paint) {
    // A new image surface starts fully transparent, which is why the mask is see-through except
    // where paint draws.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    paint(cr);
    cairo_destroy(cr);
    fs::create_directories(fs::path(path).parent_path());
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

void fillRect(cairo_t* cr, const Rgb& c, double x, double y, double w, double h) {
    // Cairo takes channels from 0 to 1, so each 0 to 255 value is divided by 255.
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Owns one cairo surface and destroys it; declaring a move constructor removes copying, so only
// one object ever frees a surface.
class Screenshot {
public:
    explicit Screenshot(cairo_surface_t* s) : surface_(s) {}
    ~Screenshot() {
        if (surface_) cairo_surface_destroy(surface_);
    }
    Screenshot(Screenshot&& o) noexcept : surface_(o.surface_) { o.surface_ = nullptr; }
    // A PNG that failed to load gives a surface in an error status rather than null, so both
    // checks are needed.
    bool ok() const { return surface_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    Rgb at(int x, int y) const {
        if (!ok() || x < 0 || y < 0 || x >= cairo_image_surface_get_width(surface_) ||
            y >= cairo_image_surface_get_height(surface_))
            return {-1, -1, -1};
        // Flushes pending drawing before reading the raw data.
        cairo_surface_flush(surface_);
        const unsigned char* row =
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        // Each pixel is a native 32-bit word with red in bits 16 to 23, green in 8 to 15 and blue
        // in 0 to 7; 0xFF00FFFF reads as rgb(0,255,255), kPage.
        uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
        return {static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff),
                static_cast<int>(px & 0xff)};
    }

private:
    cairo_surface_t* surface_;
};

// Each test gets a fresh TestEnv folder, skin, packed game, page and devserver, and may start one
// launcher whose process id is kept in launcher_.
class LauncherWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(sharedXvfb(), nullptr);
        display_ = sharedXvfb()->display();
        writeSkin();
        // The skin and package are written before the server starts so that its root already holds
        // version.json and the page.
        ASSERT_TRUE(packGame());
        writePage();
        ASSERT_TRUE(server_.start({.root = srvDir()})) << server_.error();
    }

    void TearDown() override {
        // launcherEnded sets launcher_ to -1 once it has reaped the process, so a launcher that
        // already ended gets no signal.
        if (launcher_ > 0) stopChild(launcher_, SIGTERM);
    }

    std::string srvDir() const { return env_.root() + "/srv"; }

    void writeSkin() {
        // The PNG sizes match the geometry in config(), so each part fills exactly its configured
        // box.
        std::string res = env_.launcherDir() + "res/";
        ASSERT_TRUE(writePng(res + "bg.png", kWinW, kWinH,
                             [](cairo_t* cr) { fillRect(cr, kBg, 0, 0, kWinW, kWinH); }));
        ASSERT_TRUE(writePng(res + "process_bg.png", kTrackW, kTrackH,
                             [](cairo_t* cr) { fillRect(cr, kTrack, 0, 0, kTrackW, kTrackH); }));
        ASSERT_TRUE(writePng(res + "process.png", kFillW, kFillH,
                             [](cairo_t* cr) { fillRect(cr, kFill, 0, 0, kFillW, kFillH); }));
        ASSERT_TRUE(writePng(res + "close.png", kCloseW, kCloseH,
                             [](cairo_t* cr) { fillRect(cr, kClose, 0, 0, kCloseW, kCloseH); }));
        // Transparent but for two marks: one in the corner, one over the page's login button.
        ASSERT_TRUE(writePng(res + "mask.png", kWinW, kWinH, [](cairo_t* cr) {
            // A 20 x 20 mark in the window's top-left corner, where the background would otherwise
            // show.
            fillRect(cr, kMask, 0, 0, 20, 20);
            // A 10 x 10 mark centred on (kButtonMarkX, kButtonMarkY), which is page point (100,
            // 50), the middle of the 200 x 100 login button.
            fillRect(cr, kMask, kButtonMarkX - 5, kButtonMarkY - 5, 10, 10);
        }));
    }

    // Copies the helper game into gamesrc and runs the pack tool on it, writing version 1.0.1 into
    // the server root; success needs both exit status 0 and a version.json.
    bool packGame() {
        std::string game = env_.root() + "/gamesrc";
        fs::create_directories(game);
        fs::create_directories(srvDir());
        fs::copy_file(std::string(VELTRANO_TEST_HELPER_DIR) + "/ui_game", game + "/ui_game",
                      fs::copy_options::overwrite_existing);
        int status = -1;
        std::string out = capture(
            {VELTRANO_PACK_PATH, "--game", game, "--version", "1.0.1", "--out-dir", srvDir()}, &status);
        EXPECT_EQ(status, 0) << out;
        return status == 0 && fs::exists(srvDir() + "/version.json");
    }

    // The page records whether the bridge exposes AppLogin, that a lower-case name and a call
    // without argument throw, the sequence of IsDownLoadComplete answers until it first returns
    // true, and each context menu; a click on the button logs in with uid 12345 and callback_info
    // "abc".
    void writePage() {
        // Reports back to the devserver's collector what the bridge answered.
        std::ofstream(srvDir() + "/page.html") << R"(<!doctype html>
<html><head><style>html,body{margin:0;background:#00ffff;overflow:hidden}
#login{position:absolute;left:0;top:0;width:200px;height:100px;background:#ff00ff;border:0}</style></head>
<body><button id="login"></button>
<script>
function post(fields) {
  var body = Object.keys(fields).map(function (k) { return k + '=' + encodeURIComponent(fields[k]); }).join('&');
  fetch('/pagelog', {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: body});
}
var probes = {kind: 'probes', type: typeof window.external.AppLogin};
try { window.external.applogin('x'); probes.lower = 'called'; } catch (e) { probes.lower = 'error'; }
try { window.external.AppLogin(); probes.noarg = 'called'; } catch (e) { probes.noarg = 'error'; }
post(probes);
var seen = [];
var timer = setInterval(function () {
  var v = window.external.IsDownLoadComplete();
  if (seen[seen.length - 1] !== v) seen.push(v);
  if (v === true) { clearInterval(timer); post({kind: 'complete', seen: seen.join(',')}); }
}, 50);
document.addEventListener('contextmenu', function () { post({kind: 'contextmenu'}); });
document.getElementById('login').onclick = function () {
  window.external.AppLogin(JSON.stringify({uid: 12345, callback_info: 'abc'}));
};
</script></body></html>)";
    }

    // verPath lets a test point the launcher at another manifest; every geometry value goes
    // through g, so unitScale_ 2 halves them (win_width 800 becomes 400).
    std::string config(const std::string& verPath = "/version.json") const {
        std::string u = server_.baseUrl();
        // The configuration's units; a desktop scale of `unitScale_` puts them on the usual pixels.
        auto g = [this](int pixels) { return pixels / unitScale_; };
        // process_data_type 777 is the copy-data type that makes the launcher quit;
        // CopyDataQuitsOnlyWithTheConfiguredType depends on it.
        std::ostringstream c;
        c << "{\"ver_url\":\"" << u << verPath << "\",\"ver_src_url\":\"" << u << verPath << "\","
          << "\"game_url\":\"" << u << "/\",\"game_src_url\":\"" << u << "/\",\"game_dir\":\"game\","
          << "\"game_exe_name\":\"ui_game\",\"report_url\":\"" << u << "/report\",\"web_url\":\"" << u
          << "/page.html\",\"app_name\":\"Veltrano UI\",\"win_width\":" << g(kWinW)
          << ",\"win_height\":" << g(kWinH) << ",\"process_x\":" << g(kTrackX)
          << ",\"process_y\":" << g(kTrackY) << ",\"process_bg_width\":" << g(kTrackW)
          << ",\"process_bg_height\":" << g(kTrackH) << ",\"process_width\":" << g(kFillW)
          << ",\"process_height\":" << g(kFillH) << ",\"close_btn_x\":" << g(kCloseX)
          << ",\"close_btn_y\":" << g(kCloseY) << ",\"close_btn_width\":" << g(kCloseW)
          << ",\"close_btn_height\":" << g(kCloseH) << ",\"download_text_x\":" << g(100)
          << ",\"download_text_y\":" << g(360) << ",\"font_size\":" << g(14)
          << ",\"font_color_r\":255,\"font_color_g\":255,\"font_color_b\":255,"
          << "\"downlaod_text\":[\"Checking %0.0f%%\",\"Downloading %0.0f%% %s\",\"Unpacking "
             "%0.0f%%\",\"Done\"],"
          << "\"error_text\":\"Update failed: %d\",\"process_data_type\":\"777\",\"web_x\":" << g(kWebX)
          << ",\"web_y\":" << g(kWebY) << ",\"web_size_width\":" << g(kWebW)
          << ",\"web_size_height\":" << g(kWebH) << "}";
        return c.str();
    }

    void startLauncher(const std::string& cfg, const std::vector<std::string>& args = {}) {
        ASSERT_TRUE(env_.writeConfig(cfg));
        std::string exe = env_.launcherDir() + "veltrano";
        // The launcher binary is copied next to its res folder and configuration in launcherDir.
        fs::copy_file(VELTRANO_PATH, exe, fs::copy_options::overwrite_existing);
        // GTK and WebKit keep caches alive until exit; only their leaks would be reported.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        // Appends to any existing ASAN_OPTIONS after a colon; set in this process, so the child
        // inherits it.
        setenv("ASAN_OPTIONS", (asan.empty() ? std::string() : asan + ":").append("detect_leaks=0").c_str(),
               1);
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        int out =
            open((env_.root() + "/launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string error;
        launcher_ = spawnChild(argv, out, &error);
        // The parent's copy of the descriptor is no longer needed once the child has started.
        if (out >= 0) close(out);
        ASSERT_GT(launcher_, 0) << error;
        // Also sets winX_ and winY_, which every later window-relative pixel read and click
        // depends on.
        ASSERT_TRUE(waitFor([this] { return locateWindow(); }, 60000))
            << "the launcher window never appeared\n"
            << readFile(env_.root() + "/launcher.out");
    }

    // The launcher's toplevel position on the screen, read from the X server.
    bool locateWindow() {
        // The anchored title matches only the launcher's window, not one whose title merely
        // contains it.
        std::string ids = capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Veltrano UI$"});
        std::istringstream in(ids);
        std::string id;
        while (in >> id) {
            std::string geo = capture({"/usr/bin/xdotool", "getwindowgeometry", id});
            size_t pos = geo.find("Position: ");
            size_t size = geo.find("Geometry: ");
            if (pos == std::string::npos || size == std::string::npos) continue;
            int w = 0, h = 0;
            // winX_ and winY_ are overwritten even for a window of the wrong size, so after a
            // false result they hold the last position parsed.
            if (sscanf(geo.c_str() + pos, "Position: %d,%d", &winX_, &winY_) != 2) continue;
            if (sscanf(geo.c_str() + size, "Geometry: %dx%d", &w, &h) == 2 && w == kWinW && h == kWinH)
                return true;
        }
        return false;
    }

    Screenshot screenshot() {
        std::string path = env_.root() + "/shot.png";
        // Grabs the whole root window, so coordinates are screen coordinates; each call overwrites
        // shot.png.
        capture({"/usr/bin/import", "-display", display_, "-window", "root", path});
        return Screenshot(cairo_image_surface_create_from_png(path.c_str()));
    }

    // Waits until the window pixel at (x, y) shows the colour.
    bool waitForPixel(int x, int y, const Rgb& colour, int timeoutMs, Rgb* last = nullptr) {
        return waitFor(
            [&] {
                // Converts the window-relative point to a screen point with the position found by
                // locateWindow.
                Rgb seen = screenshot().at(winX_ + x, winY_ + y);
                if (last) *last = seen;
                return near(seen, colour);
            },
            timeoutMs);
    }

    void click(int x, int y) {
        // Moves the pointer to the window-relative point, then left-clicks there.
        capture({"/usr/bin/xdotool", "mousemove", std::to_string(winX_ + x), std::to_string(winY_ + y),
                 "click", "1"});
    }

    // Returns copies of every devserver report whose field equals value, in the server's order.
    std::vector<DevServerReport> reportsOfKind(const std::string& field, const std::string& value) {
        std::vector<DevServerReport> out;
        for (auto& r : server_.reports())
            if (r.fields.count(field) && r.fields.at(field) == value) out.push_back(r);
        return out;
    }

    // True once the launcher process has ended (reaped here).
    bool launcherEnded() {
        if (launcher_ <= 0) return true;
        int status = 0;
        // WNOHANG keeps this non-blocking so it can be polled by waitFor.
        if (waitpid(launcher_, &status, WNOHANG) == launcher_) {
            launcher_ = -1;
            return true;
        }
        return false;
    }

    std::string log() const { return readFile(env_.launcherDir() + "Veltrano.log"); }

    TestEnv env_;
    DevServer server_;
    pid_t launcher_ = -1;
    std::string display_;
    int winX_ = 0, winY_ = 0;
    // Divisor for the configuration's geometry; only the desktop-scale test changes it from 1.
    int unitScale_ = 1;
};

TEST_F(LauncherWindowTest, SkinPageMaskAndFullBarAfterTheUpdate) {
    // The manifest is held back so the page, however slow the web engine starts, asks before the game
    // is ready.
    ASSERT_TRUE(server_.addFault(R"({"path":"/version.json","delay_ms":10000,"times":1})"));
    // With the manifest delayed by 10 s on its first request, the page polls while the update is
    // still running.
    startLauncher(config());
    ASSERT_TRUE(waitFor([this] { return !reportsOfKind("kind", "complete").empty(); }, 60000))
        << "the page never saw the download complete\n"
        << log();
    // "false,true" means the page saw false first and then true, and no other value in between.
    EXPECT_EQ(reportsOfKind("kind", "complete")[0].fields["seen"], "false,true");

    // fillX = 110 and fillY = 405, the fill's top-left corner inside the track.
    const int fillX = kTrackX + (kTrackW - kFillW) / 2, fillY = kTrackY + (kTrackH - kFillH) / 2;
    Rgb last{};
    // Full bar: the last of the 400 fill pixels is drawn, the track shows right after it.
    EXPECT_TRUE(waitForPixel(fillX + kFillW - 1, fillY + kFillH / 2, kFill, 60000, &last)) << last;
    Screenshot shot = screenshot();
    ASSERT_TRUE(shot.ok());
    auto px = [&](int x, int y) { return shot.at(winX_ + x, winY_ + y); };
    EXPECT_PRED2(near, px(fillX, fillY + 5), kFill);
    // x = 110 + 400 = 510, one past the fill, inside the track's right margin.
    EXPECT_PRED2(near, px(fillX + kFillW, fillY + 5), kTrack);
    EXPECT_PRED2(near, px(kTrackX + 2, kTrackY + 2), kTrack);
    EXPECT_PRED2(near, px(700, 300), kBg);
    EXPECT_PRED2(near, px(kCloseX + 15, kCloseY + 15), kClose);
    // The page at its offset, with its corners cut round.
    EXPECT_PRED2(near, px(kWebX + 300, kWebY + 200), kPage);
    // Points 2 to 3 pixels inside the page's corners show the background, so the corners are cut;
    // the middle of the top edge at 549 is still page.
    EXPECT_PRED2(near, px(kWebX + 2, kWebY + 2), kBg);
    EXPECT_PRED2(near, px(kWebX + kWebW - 3, kWebY + kWebH - 3), kBg);
    EXPECT_PRED2(near, px(kWebX + kWebW / 2, kWebY + 1), kPage);
    EXPECT_PRED2(near, px(kWebX - 2, kWebY + 100), kBg);
    // Page point (20, 80) lies inside the 200 x 100 login button.
    EXPECT_PRED2(near, px(kWebX + 20, kWebY + 80), kButton);
    // The mask lies above both.
    EXPECT_PRED2(near, px(5, 5), kMask);
    EXPECT_PRED2(near, px(kButtonMarkX, kButtonMarkY), kMask);

    // A right click on the page opens no menu over it.
    capture({"/usr/bin/xdotool", "mousemove", std::to_string(winX_ + kWebX + 250),
             std::to_string(winY_ + kWebY + 150), "click", "3"});
    // The page has seen the click, so the launcher has had it to show a menu.
    ASSERT_TRUE(waitFor([this] { return !reportsOfKind("kind", "contextmenu").empty(); }, 60000)) << log();
    // Points diagonal from the click point would be covered by a menu; all must still show the
    // page colour.
    Screenshot after = screenshot();
    for (int d : {5, 20, 40, 60})
        EXPECT_PRED2(near, after.at(winX_ + kWebX + 250 + d, winY_ + kWebY + 150 + d), kPage)
            << "offset " << d;

    // The page's first report: AppLogin is a function, while the lower-case name and a call
    // without argument both throw.
    auto probes = reportsOfKind("kind", "probes");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes[0].fields["type"], "function");
    EXPECT_EQ(probes[0].fields["lower"], "error");
    EXPECT_EQ(probes[0].fields["noarg"], "error");
    EXPECT_NE(log().find("CVeltranoDlg End UpdateView"), std::string::npos);
    EXPECT_NE(log().find("CVeltranoMaskDlg::OnInitDialog()"), std::string::npos);
}

TEST_F(LauncherWindowTest, ClickThroughTheMaskOnTheLoginButtonStartsTheGame) {
    startLauncher(config(), {"--token=tok1", "--serverid=9"});
    ASSERT_TRUE(waitFor([this] { return !reportsOfKind("kind", "complete").empty(); }, 60000)) << log();
    // Clicked exactly on the mask's mark: only a click that passes the mask reaches the button.
    click(kButtonMarkX, kButtonMarkY);
    // The helper game writes the arguments it received to argv.txt in its folder.
    std::string argvFile = env_.launcherDir() + "game/argv.txt";
    ASSERT_TRUE(waitFor([&] { return fs::exists(argvFile); }, 60000)) << "the game never started\n" << log();
    std::string message = R"({"uid":12345,"callback_info":"abc"})";
    // The expected order: work folder, the launcher's own arguments as given, then uid, the base64
    // of the exact JSON the page sent, and callback_info.
    std::string expected = "-workdir\n" + env_.launcherDir() +
                           "/game/\n--token=tok1\n--serverid=9\n-uid:12345\n" +
                           "-gametoken:" + base64Encode(message) + "\n-cbinfo:abc\n";
    EXPECT_EQ(readFile(argvFile), expected);
    // Starting the game ends the launcher.
    EXPECT_TRUE(waitFor([this] { return launcherEnded(); }, 60000))
        << "the launcher did not end after the start";
}

TEST_F(LauncherWindowTest, APageOfAnotherOriginGetsNoBridge) {
    // Same server, other origin: "localhost" is not the configured "127.0.0.1".
    std::string foreign = "http://localhost:" + std::to_string(server_.port()) + "/foreign.html";
    // away.html only redirects, so the launcher first loads an allowed URL and then arrives at the
    // foreign origin.
    std::ofstream(srvDir() + "/away.html") << "<script>location.href = '" << foreign << "';</script>";
    // The foreign page reports the type of the bridge methods and tries to post to the message
    // handler directly with a guessed secret.
    std::ofstream(srvDir() + "/foreign.html") << R"(<!doctype html><html><body><script>
var ext = window.external;
var fields = {kind: 'foreign', login: typeof (ext && ext.AppLogin), complete: typeof (ext && ext.IsDownLoadComplete)};
try {
  window.webkit.messageHandlers.veltranoBridge.postMessage({secret: 'guess', message: '{"uid":5}'});
  fields.posted = 'yes';
} catch (e) { fields.posted = 'no'; }
fetch('/pagelog', {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},
                   body: Object.keys(fields).map(function (k) { return k + '=' + fields[k]; }).join('&')});
</script></body></html>)";
    std::string cfg = config();
    // 10 is the length of "/page.html"; only the web_url changes.
    cfg.replace(cfg.find("/page.html"), 10, "/away.html");
    startLauncher(cfg);
    ASSERT_TRUE(waitFor([this] { return !reportsOfKind("kind", "foreign").empty(); }, 60000)) << log();
    auto r = reportsOfKind("kind", "foreign")[0];
    EXPECT_EQ(r.fields["login"], "undefined");
    EXPECT_EQ(r.fields["complete"], "undefined");
    // The launcher logs a refusal for the foreign page's message, and no game start may follow it.
    ASSERT_TRUE(waitFor([this] { return log().find("refused") != std::string::npos; }, 60000)) << log();
    EXPECT_FALSE(fs::exists(env_.launcherDir() + "game/argv.txt"));
    EXPECT_EQ(log().find("ui_game"), std::string::npos) << "no game start may follow";
}

TEST_F(LauncherWindowTest, AConfiguredFilePageGetsTheBridge) {
    std::ofstream(srvDir() + "/file page.html") << R"(<!doctype html><html><body><script>
var timer = setInterval(function () {
  if (window.external.IsDownLoadComplete() !== true) return;
  clearInterval(timer);
  window.external.AppLogin(JSON.stringify({uid: 7, callback_info: 'f'}));
}, 50);
</script></body></html>)";
    std::string cfg = config();
    const std::string http = server_.baseUrl() + "/page.html";
    // Replaces the whole http URL; the space in the file name is written as %20.
    cfg.replace(cfg.find(http), http.size(), "file://" + srvDir() + "/file%20page.html");
    startLauncher(cfg);
    std::string argvFile = env_.launcherDir() + "game/argv.txt";
    ASSERT_TRUE(waitFor([&] { return fs::exists(argvFile); }, 60000)) << "the game never started\n" << log();
    EXPECT_NE(readFile(argvFile).find("-uid:7\n"), std::string::npos) << readFile(argvFile);
}

TEST_F(LauncherWindowTest, LocalPageShowsUntilThePortalPageArrives) {
    constexpr Rgb kLocal{255, 128, 0};
    // The local page is orange, a colour none of the skin or portal colours is near.
    ASSERT_TRUE(env_.writeFile("res/index.html",
                               "<html><body style='margin:0;background:#ff8000'>Loading</body></html>"));
    // The portal page is asked for once the local one is drawn; held back, it leaves the local page
    // on screen for that long.
    ASSERT_TRUE(server_.addFault(R"({"path":"/page.html","delay_ms":12000,"times":1})"));
    // The portal page is delayed 12 s once, so the same pixel should turn from kLocal to kPage.
    startLauncher(config());
    Rgb last{};
    EXPECT_TRUE(waitForPixel(kWebX + 300, kWebY + 200, kLocal, 60000, &last))
        << "local page not shown: " << last;
    EXPECT_TRUE(waitForPixel(kWebX + 300, kWebY + 200, kPage, 60000, &last))
        << "portal page not shown: " << last;
}

TEST_F(LauncherWindowTest, FailedGameStartShowsTheMessageAndKeepsTheWindow) {
    std::string cfg = config();
    // 9 is the length of "\"ui_game\"" with its quotes; "ui_game" occurs only as game_exe_name in
    // this configuration.
    cfg.replace(cfg.find("\"ui_game\""), 9, "\"no_such_game\"");
    startLauncher(cfg);
    ASSERT_TRUE(waitFor([this] { return !reportsOfKind("kind", "complete").empty(); }, 60000)) << log();
    click(kButtonMarkX, kButtonMarkY);
    ASSERT_TRUE(waitFor(
        [] {
            // An empty search result means no such window, so a non-empty one means the message
            // box is up.
            return !capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^系统提示$"}).empty();
        },
        60000))
        << "no message box\n"
        << log();
    EXPECT_NE(log().find("CreateProcess faild path"), std::string::npos) << log();
    // The failed start is also reported with data_type 1115.
    EXPECT_TRUE(waitFor([this] { return !reportsOfKind("data_type", "1115").empty(); }, 60000));
    // The player acknowledges; the launcher stays open.
    std::string box = capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^系统提示$"});
    // Keeps only the first window id.
    box = box.substr(0, box.find('\n'));
    // Without a window manager the keyboard follows the pointer.
    capture({"/usr/bin/xdotool", "mousemove", "--window", box, "20", "20"});
    // Return answers the box; the wait below checks that it is gone.
    capture({"/usr/bin/xdotool", "key", "Return"});
    EXPECT_TRUE(waitFor(
        [] {
            return capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^系统提示$"}).empty();
        },
        60000));
    ASSERT_TRUE(waitFor([this] { return log().find("game start ended") != std::string::npos; }, 60000))
        << log();
    // Once the start has ended, a launcher still open takes the next login: a closing one ignores it,
    // an ended one is gone.
    click(kButtonMarkX, kButtonMarkY);
    // Counts occurrences of the failed-start log line; the second click must add exactly one.
    auto attempts = [this] {
        std::string text = log();
        size_t n = 0;
        for (size_t at = text.find("CreateProcess faild path"); at != std::string::npos;
             at = text.find("CreateProcess faild path", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(waitFor(
        [&] {
            // Stops on any of the three outcomes, so a failure shows which one happened instead of
            // waiting out the limit.
            return attempts() == 2 || log().find("login ignored") != std::string::npos || launcherEnded();
        },
        60000));
    EXPECT_EQ(attempts(), 2u) << log();
    EXPECT_FALSE(launcherEnded());
    EXPECT_TRUE(locateWindow());
}

TEST_F(LauncherWindowTest, CloseButtonReportsAndTellsThePortalBeforeEnding) {
    // A receiver keyed by this test's process id; --winid tells the launcher to send its notice
    // there.
    WindowMessageReceiver portal(static_cast<int64_t>(getpid()));
    ASSERT_TRUE(portal.isOpen());
    startLauncher(config(), {"--winid=" + std::to_string(getpid())});
    ASSERT_TRUE(waitForPixel(kCloseX + 15, kCloseY + 15, kClose, 60000));
    // The time of the click; the notice must come at least 1.9 s later.
    auto clicked = Clock::now();
    // The far corner of the button still counts.
    click(kCloseX + kCloseW, kCloseY + kCloseH);
    // The notice carries dwData 1, 528 bytes and the launcher's process id as the word parameter.
    auto notice = portal.wait(30000);
    auto noticed = Clock::now();
    ASSERT_TRUE(notice.has_value()) << log();
    EXPECT_EQ(notice->dwData, 1u);
    EXPECT_EQ(notice->data.size(), 528u);
    EXPECT_EQ(notice->wordParam, static_cast<int64_t>(launcher_));
    EXPECT_GE(noticed - clicked, std::chrono::milliseconds(1900));
    // data_type 1014 is the report sent on closing.
    EXPECT_FALSE(reportsOfKind("data_type", "1014").empty());
    EXPECT_TRUE(waitFor([this] { return launcherEnded(); }, 60000));
}

TEST_F(LauncherWindowTest, AtTwiceTheDesktopScaleTheWindowIsTwiceItsSizeAndClosesAtTheScaledButton) {
    WindowMessageReceiver portal(static_cast<int64_t>(getpid()));
    ASSERT_TRUE(portal.isOpen());
    // Half the usual geometry, at scale 2: the window must cover the usual pixels.
    unitScale_ = 2;
    // GDK_SCALE is read by the child at start, so it is removed again right after, leaving later
    // tests unscaled.
    setenv("GDK_SCALE", "2", 1);
    startLauncher(config(), {"--winid=" + std::to_string(getpid())});
    unsetenv("GDK_SCALE");
    const int fillX = kTrackX + (kTrackW - kFillW) / 2, fillY = kTrackY + (kTrackH - kFillH) / 2;
    Rgb last{};
    EXPECT_TRUE(waitForPixel(fillX + kFillW - 1, fillY + kFillH / 2, kFill, 60000, &last)) << last;
    // Page point (200, 230) is below the scaled button, which ends at 2 x 100 = 200 pixels.
    ASSERT_TRUE(waitForPixel(kWebX + 200, kWebY + 230, kPage, 60000, &last)) << last;
    Screenshot shot = screenshot();
    ASSERT_TRUE(shot.ok());
    auto px = [&](int x, int y) { return shot.at(winX_ + x, winY_ + y); };
    EXPECT_PRED2(near, px(fillX + kFillW, fillY + 5), kTrack);
    // Both inner corners of the close button and a point just left of it check that the 15-unit
    // button covers 30 screen pixels.
    EXPECT_PRED2(near, px(kCloseX + 1, kCloseY + 1), kClose);
    EXPECT_PRED2(near, px(kCloseX + kCloseW - 1, kCloseY + kCloseH - 1), kClose);
    EXPECT_PRED2(near, px(kCloseX - 2, kCloseY + 15), kBg);
    // The page follows the scale by itself: its 200 x 100 button covers 400 x 200 pixels, not more.
    EXPECT_PRED2(near, px(kWebX + 200, kWebY + 150), kButton);
    EXPECT_PRED2(near, px(kWebX + 200, kWebY + 230), kPage);

    // The button's far corner, in screen pixels, is still on it.
    click(kCloseX + kCloseW, kCloseY + kCloseH);
    // The click at the far corner (780, 40) in screen pixels must still hit the scaled button.
    auto notice = portal.wait(30000);
    ASSERT_TRUE(notice.has_value()) << log();
    EXPECT_EQ(notice->dwData, 1u);
    EXPECT_TRUE(waitFor([this] { return launcherEnded(); }, 60000));
}

TEST_F(LauncherWindowTest, DraggingMovesTheWholeStack) {
    startLauncher(config());
    ASSERT_TRUE(waitForPixel(kWebX + 300, kWebY + 200, kPage, 60000));
    int startX = winX_, startY = winY_;
    // Grabbed at the page's cut corner: the click belongs to the main window below, as the picture does.
    const int grabX = kWebX + 3, grabY = kWebY + 3;
    // Holds button 1 down at page point (3, 3), a cut corner where the main window shows through.
    capture({"/usr/bin/xdotool", "mousemove", std::to_string(winX_ + grabX), std::to_string(winY_ + grabY),
             "mousedown", "1"});
    // Six moves of 5 pixels; the window should end 30 pixels to the right and at the same height.
    for (int step = 1; step <= 6; ++step) {
        capture({"/usr/bin/xdotool", "mousemove", std::to_string(startX + grabX + 5 * step),
                 std::to_string(startY + grabY)});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    capture({"/usr/bin/xdotool", "mouseup", "1"});
    // locateWindow refreshes winX_ and winY_, so later pixel reads use the new position.
    ASSERT_TRUE(waitFor([&] { return locateWindow() && winX_ == startX + 30; }, 60000))
        << "window at " << winX_ << "," << winY_ << ", started at " << startX << "," << startY;
    EXPECT_EQ(winY_, startY);
    Rgb last{};
    EXPECT_TRUE(waitForPixel(kWebX + 300, kWebY + 200, kPage, 60000, &last)) << last;
    Screenshot shot = screenshot();
    EXPECT_PRED2(near, shot.at(winX_ + 5, winY_ + 5), kMask);
    EXPECT_PRED2(near, shot.at(winX_ + kWebX + 2, winY_ + kWebY + 2), kBg);
    // The mask, the cut corner and the close button all moved with the window.
    EXPECT_PRED2(near, shot.at(winX_ + kCloseX + 15, winY_ + kCloseY + 15), kClose);
    // Where the window's left edge was is now screen background.
    EXPECT_FALSE(near(shot.at(startX + 10, startY + 250), kBg));
}

TEST_F(LauncherWindowTest, UpdateErrorShowsTheMessageOnceAndReportsIt) {
    // A manifest path the server does not have makes the update fail with code 1101.
    startLauncher(config("/missing.json"));
    ASSERT_TRUE(waitFor(
        [] {
            return !capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^系统提示$"}).empty();
        },
        60000))
        << "no message box\n"
        << log();
    EXPECT_NE(log().find("error box: Update failed: 1101"), std::string::npos) << log();
    EXPECT_TRUE(waitFor([this] { return !reportsOfKind("data_type", "1101").empty(); }, 60000));
    // The bar stays at the start of the failed phase.
    const int fillX = kTrackX + (kTrackW - kFillW) / 2;
    Rgb last{};
    // The first fill pixel still shows the track, so the bar did not advance.
    EXPECT_TRUE(waitForPixel(fillX + 1, kTrackY + 15, kTrack, 30000, &last)) << last;
    std::string ids = capture({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^系统提示$"});
    // xdotool prints one id per line, so one newline means exactly one message box.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 1);
    EXPECT_FALSE(launcherEnded());
}

TEST_F(LauncherWindowTest, CopyDataQuitsOnlyWithTheConfiguredType) {
    startLauncher(config());
    // 778 is not the configured type, so the launcher only logs it and keeps running.
    ASSERT_TRUE(sendCopyData(launcher_, 0, 778, "x", 1));
    ASSERT_TRUE(waitFor([this] { return log().find("type 778 ignored") != std::string::npos; }, 60000))
        << log();
    EXPECT_FALSE(launcherEnded());
    // 777 equals process_data_type in config(), so this one ends the launcher.
    ASSERT_TRUE(sendCopyData(launcher_, 0, 777, "x", 1));
    EXPECT_TRUE(waitFor([this] { return launcherEnded(); }, 60000));
    // A quit request is no closing: no goodbye report.
    EXPECT_TRUE(reportsOfKind("data_type", "1014").empty());
}

TEST_F(LauncherWindowTest, WithoutADisplayTheLauncherFailsAndSaysWhy) {
    ASSERT_TRUE(env_.writeConfig(config()));
    std::string exe = env_.launcherDir() + "veltrano";
    fs::copy_file(VELTRANO_PATH, exe, fs::copy_options::overwrite_existing);
    // The shell unsets every display variable, turns off leak detection and execs the launcher,
    // passed as $0, with stderr merged into the captured output.
    int status = 0;
    // Leak reports would fail the exit status on their own.
    std::string out = capture({"/bin/sh", "-c",
                               "unset DISPLAY WAYLAND_DISPLAY GDK_BACKEND; "
                               "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 exec \"$0\" 2>&1",
                               exe},
                              &status);
    // A normal exit with a non-zero status and the display message is expected, not a crash.
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_NE(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("cannot open display"), std::string::npos) << out;
    // Nothing is written for a window that never shows.
    EXPECT_FALSE(env_.exists("Veltrano.log")) << log();
    // No log and no desktop entry may be written when the window never opens.
    EXPECT_FALSE(fs::exists(env_.root() + "/data/applications/qrvn.desktop"));
}

}  // namespace
}  // namespace veltrano::test
