// The main window's sequence with a recording toolkit: the order of the initialisation and of a
// tick, what the finish and an error lead to, and where the picture's parts go.
#include "window/WindowController.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace veltrano {
namespace {

// Writes a rectangle as "x,y WxH" so drawn parts compare as strings.
std::string rect(const PixelRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// Plays both the toolkit and the painter and records every call as one string, so a test compares
// the exact order of what the controller did.
struct Recorder : WindowToolkit, WindowPainter {
    std::vector<std::string> calls;
    std::vector<std::string> families = {"Sans", "宋体", "Serif"};
    // When false, redraw reports failure.
    bool drawable = true;
    // Returned whenever the controller asks for the screen's scale factor.
    double scale = 1.0;
    // The progress callback handed to startUpdater, kept so a test can feed state, code, total and
    // done by hand.
    std::function<void(unsigned, int, double, double)> updater;

    void placeWindow(int w, int h) override {
        calls.push_back("place " + std::to_string(w) + "x" + std::to_string(h));
    }
    double scaleFactor() override { return scale; }
    std::vector<std::string> installedFontFamilies() override { return families; }
    void startTimer(unsigned ms) override { calls.push_back("timer " + std::to_string(ms)); }
    bool redraw() override {
        calls.push_back(drawable ? "redraw" : "redraw failed");
        return drawable;
    }
    void showMessageBox(const std::string& text, bool untilAnswered) override {
        calls.push_back("box " + text + (untilAnswered ? " (answered)" : ""));
    }
    void wait(int) override {}

    void drawImage(SkinImage image, const PixelRect& r) override {
        calls.push_back("image " + std::to_string(static_cast<int>(image)) + " " + rect(r));
    }
    void drawImagePart(SkinImage image, const PixelRect& r, double imageScale) override {
        char factor[32];
        snprintf(factor, sizeof factor, " at %g", imageScale);
        calls.push_back("part " + std::to_string(static_cast<int>(image)) + " " + rect(r) + factor);
    }
    void drawText(const std::string& text, const PixelRect& box, const TextStyle& s) override {
        calls.push_back("text " + text + " " + rect(box) + " " + s.family + " " +
                        std::to_string(s.pixelSize) + " " + std::to_string(s.red) + "," +
                        std::to_string(s.green) + "," + std::to_string(s.blue));
    }

    // The clock is fixed at 1000 with the download begun at 990 and a base of zero bytes, so every
    // speed is taken over ten seconds.
    WindowServices services() {
        WindowServices s;
        // to_string gives six decimals; the first four characters keep "0.03" for the 30 ms tick.
        s.tickScheduler = [this](float dt) {
            calls.push_back("scheduler " + std::to_string(dt).substr(0, 4));
        };
        s.sendReport = [this](unsigned type, const std::string&) {
            calls.push_back("report " + std::to_string(type));
        };
        s.setDownloadComplete = [this](bool) { calls.push_back("complete"); };
        s.setLoginHandler = [this](LoginHandler h) {
            if (h) calls.push_back("login handler");
        };
        s.startUpdater = [this](std::function<void(unsigned, int, double, double)> cb) {
            updater = std::move(cb);
            calls.push_back("updater start");
        };
        s.now = [] { return int64_t{1000}; };
        s.downloadStartTime = [] { return int64_t{990}; };
        s.baseBytes = [] { return uint64_t{0}; };
        return s;
    }
};

class WindowControllerTest : public test::VeltranoTest {
protected:
    // A 300x200 window with a 200-wide fill inside a 220x30 track at (10,150), four status formats
    // as progressFormat needs, and an error text that takes the code.
    void SetUp() override {
        ASSERT_TRUE(env.writeConfig(R"({"win_width":300,"win_height":200,"process_x":10,"process_y":150,
            "process_bg_width":220,"process_bg_height":30,"process_width":200,"process_height":20,
            "close_btn_x":270,"close_btn_y":4,"close_btn_width":26,"close_btn_height":24,
            "download_text_x":12,"download_text_y":120,"font_size":15,
            "font_color_r":1,"font_color_g":2,"font_color_b":3,"log_name":"window.log",
            "downlaod_text":["c %0.0f%%","d %0.0f%%","u %0.0f%%","f"],"error_text":"failed %d"})"));
        ASSERT_TRUE(env.loadConfig());
    }
    Recorder rec;
};

// init places the window, starts the 30 ms timer and the updater, draws once and installs the
// login handler, in that order; 宋体 is chosen from the installed Sans, 宋体 and Serif.
TEST_F(WindowControllerTest, InitialisesInOrderAndLogsItsThreeLines) {
    WindowController window(rec, nullptr, rec.services());
    window.init();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"place 300x200", "timer 30", "updater start", "redraw",
                                                   "login handler"}));
    EXPECT_EQ(window.fontName(), "宋体");
    const std::string log = env.readFile("window.log");
    const size_t font = log.find("CVeltranoDlg FindSystemFont end");
    const size_t start = log.find("CVeltranoDlg Updater start");
    const size_t end = log.find("CVeltranoDlg End UpdateView");
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(font, start);
    EXPECT_LT(start, end);
}

// The finish is signalled once however many ticks follow, and an error is reported and shown once,
// on the tick after the updater names it.
TEST_F(WindowControllerTest, TicksTellTheFinishOnceAndShowAnErrorOnce) {
    WindowController window(rec, nullptr, rec.services());
    int told = 0;
    window.setDownloadCompleteListener([&] {
        ++told;
        rec.calls.push_back("page told");
    });
    window.init();
    rec.calls.clear();

    window.tick();  // nothing changed: the window is not drawn again
    rec.updater(3, 0, 0, 0);
    window.tick();  // 99.999 %, then the finish is seen
    window.tick();  // the full bar
    // A tick with no change only reschedules.
    window.tick();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{"scheduler 0.03", "scheduler 0.03", "redraw", "complete", "page told",
                                        "scheduler 0.03", "redraw", "scheduler 0.03"}));

    rec.calls.clear();
    // Code 1102 is reported, then shown through error_text "failed %d" in a box that does not wait
    // for an answer.
    rec.updater(1, 1102, 0, 0);
    window.tick();
    // The second tick repeats nothing.
    window.tick();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"scheduler 0.03", "redraw", "report 1102",
                                                   "box failed 1102", "scheduler 0.03"}));
}

// Over ten seconds 2097152 bytes give 204.8 Kb/S and 6501171 give 634.9 Kb/S; a patch uses its own
// wording with the fetched and total sizes, and state 2 leaves the speed empty.
TEST_F(WindowControllerTest, StatusTextSaysWhatAPatchFetchesAndShowsNoSpeedWhileInstalling) {
    ASSERT_TRUE(env.writeConfig(R"({"downlaod_text":["c","d %0.0f%% %s","u %0.0f%% %s","f"]})"));
    ASSERT_TRUE(env.loadConfig());
    struct Row {
        const char* what;
        unsigned state;
        double total, done;
        FetchFacts fetch;
        const char* text;
    };
    const uint64_t gib = uint64_t{1} << 30;
    // Ten seconds since the download began (base 0).
    const Row rows[] = {
        {"full download", 1, 4194304, 2097152, {false, 4194304, 4194304}, "d 50% 204.8 Kb/S"},
        {"patch",
         1,
         13002342,
         6501171,
         {true, 13002342, gib},
         "patching: 12.4 MiB of 1.0 GiB to fetch   50%   634.9 Kb/S"},
        {"installing a full download", 2, 8000, 2000, {false, 4194304, 4194304}, "u 25% "},
        {"installing a patch", 2, 8000, 6000, {true, 13002342, gib}, "u 75% "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WindowServices services = rec.services();
        services.fetchFacts = [&row] { return row.fetch; };
        WindowController window(rec, nullptr, services);
        window.init();
        // Installing follows a download that had a speed.
        rec.updater(1, 1, row.fetch.toFetch, row.fetch.toFetch / 2);
        window.tick();
        // The row's state arrives on the second tick, after a download speed was already seen.
        rec.updater(row.state, 1, row.total, row.done);
        window.tick();
        EXPECT_EQ(window.lastFrame().text, row.text);
    }
}

// A failed redraw is not counted and the picture stays pending, so the next UpdateView draws and
// returns true, and one more with nothing new returns false.
TEST_F(WindowControllerTest, APictureThatCouldNotBeDrawnIsTriedAgain) {
    rec.drawable = false;
    WindowController window(rec, nullptr, rec.services());
    window.init();
    EXPECT_EQ(window.redrawCount(), 0u);
    rec.drawable = true;
    EXPECT_TRUE(window.UpdateView());
    EXPECT_FALSE(window.UpdateView());
    EXPECT_EQ(window.redrawCount(), 1u);
}

// Half of state 1 makes the fill 200 * 0.499995 = 99 wide at 10 + (220 - 200) / 2 = 20 and 150 +
// (30 - 20) / 2 = 155; the text takes download_text_x/y, font_size and the configured colour.
TEST_F(WindowControllerTest, PaintsSkinTrackCroppedFillAndTextWhereConfigured) {
    WindowController window(rec, nullptr, rec.services());
    window.init();
    rec.updater(1, 1, 1000, 500);
    window.UpdateView();
    rec.calls.clear();
    window.paint(rec, 300, 200);
    // Background, close button, track; the fill centred in the track, half of the download's third;
    // the text in a box of the track's size.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"image 0 0,0 300x200", "image 3 270,4 26x24",
                                                   "image 2 10,150 220x30", "part 1 20,155 99x20 at 1",
                                                   "text d 50% 12,120 220x30 宋体 15 1,2,3"}));

    // Before any progress the fill is not drawn at all.
    WindowController fresh(rec, nullptr, rec.services());
    rec.calls.clear();
    fresh.paint(rec, 300, 200);
    // Without progress only the background, close button and track are painted, neither fill nor
    // text.
    EXPECT_EQ(rec.calls.size(), 3u);
}

}  // namespace
}  // namespace veltrano

namespace veltrano {
namespace {

// Window size, every part, the font and the image scale follow the factor: at 1.5 the track runs
// from 15 to 345, the 300-wide fill is drawn 149 wide at x 15 + 15 = 30 and y 225 + 7 = 232, and
// font 22.5 rounds to 23.
TEST_F(WindowControllerTest, AtTheWindowsScaleEveryPartIsDrawnAndHitWhereTheScaledLayoutPutsIt) {
    struct Row {
        double factor;
        std::vector<std::string> calls;
        int closeRight, closeBottom;
    };
    const Row rows[] = {
        {1.0,
         {"place 300x200", "image 0 0,0 300x200", "image 3 270,4 26x24", "image 2 10,150 220x30",
          "part 1 20,155 99x20 at 1", "text d 50% 12,120 220x30 宋体 15 1,2,3"},
         296,
         28},
        // Edges 270 and 296 at 1.5: 405 and 444; 4 and 28: 6 and 42.
        {1.5,
         {"place 450x300", "image 0 0,0 450x300", "image 3 405,6 39x36", "image 2 15,225 330x45",
          "part 1 30,232 149x30 at 1.5", "text d 50% 18,180 330x45 宋体 23 1,2,3"},
         444,
         42},
        {2.0,
         {"place 600x400", "image 0 0,0 600x400", "image 3 540,8 52x48", "image 2 20,300 440x60",
          "part 1 40,310 199x40 at 2", "text d 50% 24,240 440x60 宋体 30 1,2,3"},
         592,
         56},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.factor);
        rec.scale = row.factor;
        rec.calls.clear();
        WindowController window(rec, nullptr, rec.services());
        window.init();
        rec.updater(1, 1, 1000, 500);
        window.UpdateView();
        // Keeps only placeWindow from init's calls, so the window size is compared alongside the
        // painted parts.
        std::vector<std::string> seen = {rec.calls.front()};
        rec.calls.clear();
        window.paint(rec, window.scaled(300), window.scaled(200));
        seen.insert(seen.end(), rec.calls.begin(), rec.calls.end());
        EXPECT_EQ(seen, row.calls);
        // The scaled top-left corner and the bottom-right edges are inside; one pixel further is
        // not.
        EXPECT_TRUE(window.closeButtonHit(window.scaled(270), window.scaled(4)));
        EXPECT_TRUE(window.closeButtonHit(row.closeRight, row.closeBottom));
        EXPECT_FALSE(window.closeButtonHit(row.closeRight + 1, row.closeBottom));
        EXPECT_FALSE(window.closeButtonHit(row.closeRight, row.closeBottom + 1));
    }
}

// A new factor draws once more and moves the hit area to the doubled layout, where the button ends
// at 592,56 rather than 296,28.
TEST_F(WindowControllerTest, MovingToAScreenOfAnotherScaleDrawsAgainAtThatScale) {
    WindowController window(rec, nullptr, rec.services());
    window.init();
    const unsigned before = window.redrawCount();
    window.setScale(2.0);
    EXPECT_EQ(window.redrawCount(), before + 1);
    EXPECT_TRUE(window.closeButtonHit(592, 56));
    EXPECT_FALSE(window.closeButtonHit(296, 28));
    // The same scale again changes nothing.
    window.setScale(2.0);
    EXPECT_EQ(window.redrawCount(), before + 1);
}

}  // namespace
}  // namespace veltrano
