// The window classes in this process, on an X server of the test's own, with the rest of the
// launcher replaced by recording fakes: ticks, reports, closing order and redraw economy.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "XvfbSession.h"
#include "mainwindow/Game_MainDialog.h"
#include "support/TestEnv.h"
#include "ui/CVeltranoDlg.h"
#include "ui/CVeltranoMaskDlg.h"
#include "web/CWebDialog.h"

namespace veltrano::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the main loop until the condition holds; the bound only stops a broken run.
bool pumpUntil(const std::function<bool()>& until) {
    auto end = Clock::now() + std::chrono::seconds(60);
    while (!until()) {
        if (Clock::now() > end) return false;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        // Each pass drains every pending GTK event before checking again, so anything set from a
        // timer or idle callback is seen on the next test; the 5 ms sleep keeps the wait from
        // spinning while work queued from another thread reaches the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Fake services for the window. Each callback the window makes is logged as a named event with the
// real time it happened, so tests can count events by their exact text and measure delays. The
// fields hold what the window hands over and what the fakes should answer.
struct Recorder {
    struct Event {
        std::string what;
        Clock::time_point when;
    };
    std::vector<Event> events;
    // Captured from startUpdater; tests call it themselves to play updater reports into the
    // window.
    std::function<void(unsigned, int, double, double)> updaterCallback;
    LoginHandler loginHandler;
    // Fake clock in seconds, returned by services().now. downloadStartTime always answers ten
    // less, so a speed is always computed over ten elapsed seconds.
    int64_t now = 1000000;
    int64_t senderWindow = 0;
    // What the fake startGame returns. duringStart runs inside that call and stands in for events
    // handled while the start pauses in the main loop.
    bool startGameResult = true;
    std::function<void()> duringStart;

    void add(const std::string& what) { events.push_back({what, Clock::now()}); }
    // Matches the whole event text, so "report 1102" does not count "report 1102 x".
    int count(const std::string& what) const {
        int n = 0;
        for (auto& e : events) n += e.what == what;
        return n;
    }
    const Event* find(const std::string& what) const {
        for (auto& e : events)
            if (e.what == what) return &e;
        return nullptr;
    }

    WindowServices services() {
        WindowServices s;
        // The scheduler's argument is ignored; each call counts as one tick, which pumpTicks
        // relies on.
        s.tickScheduler = [this](float) { add("tick"); };
        s.sendReport = [this](unsigned type, const std::string& extra) {
            // The extra text gets a leading space only when it is non-empty, so a report without
            // one reads, for example, "report 1014".
            add("report " + std::to_string(type) + (extra.empty() ? "" : " " + extra));
        };
        s.setDownloadComplete = [this](bool c) { add(c ? "complete" : "incomplete"); };
        s.isDownloadComplete = [] { return false; };
        s.setLoginHandler = [this](LoginHandler h) { loginHandler = std::move(h); };
        s.onLogin = [this](const std::string& m) { add("login " + m); };
        s.buildWebUrl = [] { return std::string("about:blank"); };
        s.setSenderWindow = [this](int64_t id) { senderWindow = id; };
        s.notifyParentClosing = [this] { add("notice"); };
        s.startUpdater = [this](std::function<void(unsigned, int, double, double)> cb) {
            updaterCallback = std::move(cb);
            add("updater start");
        };
        s.downloadStartTime = [this] { return now - 10; };
        s.baseBytes = [] { return uint64_t{0}; };
        s.startGame = [this](const std::string& uid, const std::string& token, const std::string& cb) {
            // uid, token and callback info joined by single spaces, so empty parts leave double
            // spaces.
            add("game " + uid + " " + token + " " + cb);
            if (duringStart) duringStart();
            return startGameResult;
        };
        s.now = [this] { return now; };
        return s;
    }
};

// The visible message boxes kept above the launcher's toplevel.
int countMessageBoxes(GtkWidget* launcher) {
    int n = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* window = GTK_WINDOW(l->data);
        const char* title = gtk_window_get_title(window);
        // A box counts only if its title matches exactly, it is visible and it is transient for
        // the launcher's toplevel.
        if (title && std::string(title) == "系统提示" && gtk_widget_get_visible(GTK_WIDGET(window)) &&
            gtk_window_get_transient_for(window) == GTK_WINDOW(launcher))
            ++n;
    }
    // Frees the list only; the windows in it are not released here.
    g_list_free(all);
    return n;
}

class WindowLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(sharedXvfb(), nullptr);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "display " << sharedXvfb()->display();
        // Values chosen so numbers can be derived: a 200 px bar, a close button over x 270..300
        // and y 0..30, a web area at (20,30) sized 100x80, four download texts and a quit type of
        // "42".
        ASSERT_TRUE(env_.writeConfig(R"({"win_width":300,"win_height":200,"process_x":10,"process_y":150,
            "process_bg_width":200,"process_bg_height":20,"process_width":200,"process_height":20,
            "close_btn_x":270,"close_btn_y":0,"close_btn_width":30,"close_btn_height":30,
            "web_x":20,"web_y":30,"web_size_width":100,"web_size_height":80,"app_name":"Logic",
            "downlaod_text":["c %0.0f%%","d %0.0f%% %s","u %0.0f%%","f"],"error_text":"failed %d",
            "process_data_type":"42"})"));
        ASSERT_TRUE(env_.loadConfig());
    }

    std::unique_ptr<Game_MainDialog> open() {
        // Each call builds a fresh launcher on the same Recorder, so events from an earlier
        // launcher in the same test stay counted.
        auto dlg = std::make_unique<Game_MainDialog>(rec_.services());
        EXPECT_TRUE(dlg->OnInitDialog());
        return dlg;
    }

    // Runs the main loop until the window's timer has ticked n more times.
    void pumpTicks(int n) {
        // Counted from now, so ticks already logged do not satisfy the wait.
        const int target = rec_.count("tick") + n;
        ASSERT_TRUE(pumpUntil([&] { return rec_.count("tick") >= target; }));
    }

    TestEnv env_;
    Recorder rec_;
};

TEST_F(WindowLogicTest, BuildsTheStackInOrderAndStartsTheUpdateOnce) {
    auto dlg = open();
    // Stacking order is main window, web dialog, mask. The web dialog's offset comes from web_x
    // and web_y, and its bottom of 110 is web_y 30 plus web_size_height 80.
    ASSERT_EQ(dlg->children().size(), 3u);
    EXPECT_EQ(dlg->children()[0], dlg->mainWindow());
    EXPECT_EQ(dlg->children()[1], dlg->webDialog());
    EXPECT_EQ(dlg->children()[2], dlg->mask());
    EXPECT_EQ(dlg->offsets()[1].x, 20);
    EXPECT_EQ(dlg->offsets()[1].y, 30);
    EXPECT_EQ(dlg->webDialog()->rect().left, 20);
    EXPECT_EQ(dlg->webDialog()->rect().bottom, 110);
    // The sender window handed to the services is the process id.
    EXPECT_EQ(rec_.senderWindow, static_cast<int64_t>(getpid()));
    EXPECT_EQ(rec_.count("updater start"), 1);
    EXPECT_TRUE(rec_.loginHandler);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dlg->toplevel())), "Logic");
    // The parts appear one after another, the main window last.
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(dlg->mainWindow()->widget()); }));
    EXPECT_TRUE(gtk_widget_get_visible(dlg->webDialog()->widget()));
    // Three ticks show OnInitDialog started the window's timer.
    EXPECT_TRUE(pumpUntil([&] { return rec_.count("tick") >= 3; }));
}

TEST_F(WindowLogicTest, ProgressRedrawsOnlyOnChangeAndFinishMarksCompleteOnce) {
    auto dlg = open();
    CVeltranoDlg* main = dlg->mainWindow();
    ASSERT_TRUE(rec_.updaterCallback);
    // From another thread, as the extraction reports arrive.
    std::thread([&] { rec_.updaterCallback(2, 1, 10, 5); }).join();
    // Type 2 picks the third downlaod_text entry, "u %0.0f%%"; 5 of 10 gives 50 %.
    ASSERT_TRUE(pumpUntil([&] { return main->controller().lastFrame().text == "u 50%"; }));
    // The width is truncated: 83.3325 % of 200 px is 166.665, drawn as 166.
    EXPECT_EQ(main->controller().lastFrame().fill.width, 166u);  // 66.666 + 16.6665 of 200

    // Taken after the frame settles; the five ticks below must leave it unchanged.
    unsigned redraws = main->controller().redrawCount();
    pumpTicks(5);
    EXPECT_EQ(main->controller().redrawCount(), redraws)
        << "an unchanged snapshot must not recompose the window";

    // Type 3 ends the update; the launcher must be marked complete.
    rec_.updaterCallback(3, 0, 0, 0);
    ASSERT_TRUE(pumpUntil([&] { return rec_.count("complete") == 1; }));
    // The tick that saw the finish drew 99.999 %; the next one draws the full bar.
    EXPECT_EQ(main->controller().lastFrame().fill.width, 199u);
    ASSERT_TRUE(pumpUntil([&] { return main->controller().lastFrame().fill.width == 200u; }));
    EXPECT_FALSE(main->controller().lastFrame().hasText);  // four texts: nothing after the finish
    // Once the update has finished, the web dialog holds a browser.
    ASSERT_NE(dlg->webDialog()->browser(), nullptr);
    pumpTicks(5);
    // Ticks after the finish must not mark the launcher complete a second time.
    EXPECT_EQ(rec_.count("complete"), 1);
}

TEST_F(WindowLogicTest, ErrorIsReportedAndShownOnceSpeedEveryTenSeconds) {
    auto dlg = open();
    // With a base of 0 bytes, 20480 bytes over ten seconds is 2048 B/s, shown as "2.0 Kb/S".
    rec_.updaterCallback(1, 1, 100000, 20480);
    pumpTicks(2);
    // The speed report follows the fake clock: none after nine seconds, exactly one once the tenth
    // has passed.
    rec_.now += 9;
    pumpTicks(2);
    EXPECT_EQ(rec_.count("report 1015 2.0 Kb/S"), 0);
    rec_.now += 1;
    ASSERT_TRUE(pumpUntil([&] { return rec_.count("report 1015 2.0 Kb/S") == 1; }))
        << "speed " << dlg->mainWindow()->controller().model().speedText();

    // An error code in the second argument is reported once with no extra text and shown in one
    // message box. Later ticks repeat neither.
    rec_.updaterCallback(1, 1102, 0, 0);
    ASSERT_TRUE(pumpUntil([&] { return rec_.count("report 1102") == 1; }));
    EXPECT_TRUE(pumpUntil([&] { return countMessageBoxes(dlg->toplevel()) == 1; }));
    pumpTicks(5);
    EXPECT_EQ(rec_.count("report 1102"), 1);
    EXPECT_EQ(countMessageBoxes(dlg->toplevel()), 1);
    // 33.333 % of 200 is 66.666, truncated to 66.
    EXPECT_EQ(dlg->mainWindow()->controller().lastFrame().fill.width,
              66u);  // back to the start of the download
    // An error does not start closing the launcher.
    EXPECT_FALSE(dlg->closing());
}

TEST_F(WindowLogicTest, ClosingReportsWaitsThenClosesPartsAndTellsThePortal) {
    auto dlg = open();
    pumpTicks(3);
    auto started = Clock::now();
    // The close report is sent during OnClose itself; the notice to the parent waits.
    dlg->OnClose();
    EXPECT_EQ(rec_.count("report 1014"), 1);
    EXPECT_EQ(rec_.count("notice"), 0);
    // The loop keeps running during the wait: the timer still ticks.
    int ticks = rec_.count("tick");
    ASSERT_TRUE(pumpUntil([&] { return rec_.count("notice") == 1; }));
    EXPECT_GT(rec_.count("tick"), ticks);
    // The notice comes at least two seconds after OnClose.
    EXPECT_GE(rec_.find("notice")->when - started, std::chrono::milliseconds(2000));
    // Only the web dialog and the mask are closed, and the web dialog is hidden; the main window
    // is left open.
    EXPECT_FALSE(dlg->mainWindow()->closed());
    EXPECT_TRUE(dlg->webDialog()->closed());
    EXPECT_TRUE(dlg->mask()->closed());
    EXPECT_FALSE(gtk_widget_get_visible(dlg->webDialog()->widget()));
    dlg->run();  // the loop has ended: returns at once
}

TEST_F(WindowLogicTest, CloseRequestsAndClicksReachTheRightPlace) {
    auto dlg = open();
    // The main window ignores close requests; the web page and the mask forward theirs.
    dlg->mainWindow()->OnClose();
    EXPECT_FALSE(dlg->closing());
    // (269,31) is one pixel left of and below the button, whose area is x 270..300 and y 0..30.
    // (300,30) is its far corner, so both far edges count as inside.
    dlg->mainWindow()->OnLButtonDown(269, 31, nullptr);
    EXPECT_FALSE(dlg->closing());
    dlg->mainWindow()->OnLButtonDown(300, 30, nullptr);
    EXPECT_TRUE(dlg->closing());

    // Without an owner a close request is the part's own close.
    CVeltranoMaskDlg lone(nullptr);
    ASSERT_TRUE(lone.create());
    // Without an owner the part closes itself whether forwarding is on or off.
    lone.OnClose();
    EXPECT_TRUE(lone.closed());
    CVeltranoMaskDlg kept(nullptr);
    ASSERT_TRUE(kept.create());
    kept.setForwardCloseToOwner(false);
    kept.OnClose();
    EXPECT_TRUE(kept.closed());
}

TEST_F(WindowLogicTest, BrowserNeedsAContainerAndNavigatesOnlyOnceCreated) {
    CXWebBrowser browser;
    // Before create every call fails.
    EXPECT_FALSE(browser.navigate("about:blank"));
    EXPECT_FALSE(browser.setSilent(true));
    EXPECT_FALSE(browser.create(nullptr));
    // ref_sink gives the test ownership of widgets that are never packed into a window; they are
    // destroyed and unreferenced at the end.
    GtkWidget* leaf = g_object_ref_sink(gtk_drawing_area_new());
    // create needs a widget that can hold children; a drawing area is refused, as is null.
    EXPECT_FALSE(browser.create(leaf));
    GtkWidget* box = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    ASSERT_TRUE(browser.create(box));
    EXPECT_FALSE(browser.create(box));  // one view per browser
    EXPECT_TRUE(browser.navigate("about:blank"));
    // An empty address is refused even once created.
    EXPECT_FALSE(browser.navigate(""));
    EXPECT_TRUE(browser.setSilent(true));
    EXPECT_TRUE(browser.silent());
    gtk_widget_destroy(box);
    g_object_unref(box);
    g_object_unref(leaf);
}

TEST_F(WindowLogicTest, LoginStartsTheGameAndQuitRequestNeedsTheConfiguredType) {
    auto dlg = open();
    ASSERT_TRUE(rec_.loginHandler);
    // A failed start leaves the loop running.
    rec_.startGameResult = false;
    rec_.loginHandler("7", "dG9r", "cb");
    EXPECT_EQ(rec_.count("game 7 dG9r cb"), 1);
    EXPECT_FALSE(dlg->loopEnded());
    // A quit request whose type differs from the configured 42 is still consumed, since OnCopyData
    // returns true, but it does not end the loop.
    EXPECT_TRUE(dlg->mainWindow()->controller().OnCopyData(41));
    EXPECT_FALSE(dlg->loopEnded());
    rec_.startGameResult = true;
    rec_.loginHandler("8", "", "");
    // A successful start ends the loop without the close report or the parent notice.
    EXPECT_TRUE(dlg->loopEnded());
    EXPECT_EQ(rec_.count("report 1014"), 0);
    EXPECT_EQ(rec_.count("notice"), 0);

    auto other = open();
    // A second launcher on the same config: type 42 ends its loop.
    EXPECT_TRUE(other->mainWindow()->controller().OnCopyData(42));
    EXPECT_TRUE(other->loopEnded());
}

TEST_F(WindowLogicTest, ACloseClickDuringTheGameStartClosesOnceTheStartEnded) {
    auto dlg = open();
    ASSERT_TRUE(rec_.loginHandler);
    rec_.startGameResult = false;
    // The start's pauses run the main loop: the close button is clicked in one of them.
    rec_.duringStart = [&] {
        dlg->mainWindow()->OnLButtonDown(300, 30, nullptr);
        // Inside the start the click is held back and closing has not begun.
        EXPECT_FALSE(dlg->closing());
    };
    rec_.loginHandler("7", "", "");
    rec_.duringStart = nullptr;
    // Once the start has returned, the held click closes the launcher, with exactly one close
    // report.
    EXPECT_TRUE(dlg->closing());
    EXPECT_EQ(rec_.count("report 1014"), 1);
}

}  // namespace
}  // namespace veltrano::test
