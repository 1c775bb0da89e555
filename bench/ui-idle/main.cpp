// Measures the launcher's CPU over 10 s under Xvfb: once idle after the update has finished, once
// while a throttled download runs. Prints the launcher's own share and its web processes' share.
// With --stall, instead runs one unthrottled update of a game of the given size in the real window and
// reports how long its main loop was deaf at worst: the answer time of window-manager pings
// (_NET_WM_PING, what a desktop uses to call a window "not responding") sent to it all along.
//
//   bench_ui_idle [seconds]
//   bench_ui_idle --stall MIB

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Children speak only through the output the benchmark reads; their chatter would hide the figures.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
    // Standard error goes to /dev/null; O_CLOEXEC keeps this descriptor out of other children, and
    // the parent's copy is closed as soon as the child has been started.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = veltrano::test::spawnChild(argv, {.stdoutFd = stdoutFd, .stderrFd = null}, nullptr);
    if (null >= 0) close(null);
    return pid;
}

// Ends a child with SIGTERM through the shared test helper; main calls it on every pid at the end,
// including ones already stopped and reset to -1.
void stop(pid_t pid) {
    veltrano::test::stopChild(pid, SIGTERM);
}

// The first line a child writes to its standard output, within ten seconds.
std::string firstLine(const std::vector<std::string>& argv, pid_t* pid) {
    // The child writes into a pipe, and the parent closes its own write end at once so that a
    // child exiting early makes read return 0 and ends the loop instead of waiting out the ten
    // seconds.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    *pid = spawn(argv, fds[1]);
    close(fds[1]);
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    auto end = Clock::now() + std::chrono::seconds(10);
    // Reads until a newline arrives or ten seconds pass, polling in 200 ms steps; text after the
    // first newline is dropped, and no newline yields an empty string, which callers take as a
    // failed start. The child keeps running, its pid in *pid.
    while (Clock::now() < end && text.find('\n') == std::string::npos) {
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

// Writes a w by h PNG filled with one colour, used as the launcher's image resources.
void png(const std::string& path, int w, int h, double r, double g, double b) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

struct ProcTimes {
    unsigned long long self = 0;      // clock ticks of the launcher
    unsigned long long children = 0;  // clock ticks of the processes it started (web engine)
};

// Reads the parent pid and CPU ticks from /proc/PID/stat. The command name sits in parentheses and
// may itself hold spaces or ')', so parsing starts two characters past the last ')'; after the
// state letter, fields gets field 4 onward, so fields[0] is the parent pid and fields[10] and
// fields[11] are fields 14 and 15.
bool readStat(pid_t pid, pid_t* ppid, unsigned long long* ticks) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long fields[13] = {};
    rest >> state;
    for (long long& f : fields) rest >> f;
    *ppid = static_cast<pid_t>(fields[0]);
    *ticks = static_cast<unsigned long long>(fields[10] + fields[11]);  // utime + stime
    return true;
}

// Takes one snapshot: the launcher's own ticks, then the ticks of every process descended from it,
// summed. A child listed in /proc before its parent joined the family is only picked up by a later
// pass, which is why the scan repeats until a pass adds nothing.
ProcTimes sample(pid_t launcher) {
    ProcTimes t;
    pid_t ppid = 0;
    readStat(launcher, &ppid, &t.self);
    std::vector<pid_t> family = {launcher};
    // Descendants in any depth: walk until no new ones appear.
    for (bool grew = true; grew;) {
        grew = false;
        DIR* d = opendir("/proc");
        if (!d) break;
        while (dirent* e = readdir(d)) {
            // Non-numeric /proc entries such as self give 0 from atoi and are skipped.
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0) continue;
            bool known = false;
            for (pid_t f : family) known = known || f == pid;
            if (known) continue;
            unsigned long long ticks = 0;
            // A process that ended between readdir and this read is skipped.
            if (!readStat(pid, &ppid, &ticks)) continue;
            for (pid_t f : family) {
                if (ppid == f) {
                    family.push_back(pid);
                    grew = true;
                    break;
                }
            }
        }
        closedir(d);
    }
    // Index 0 is the launcher itself, already counted in self.
    for (size_t i = 1; i < family.size(); ++i) {
        unsigned long long ticks = 0;
        if (readStat(family[i], &ppid, &ticks)) t.children += ticks;
    }
    return t;
}

struct Share {
    double self = 0;
    double children = 0;
};

// CPU share in percent of one core: tick difference, over ticks per second, over wall seconds;
// e.g. 50 ticks at 100 ticks/s over 10 s gives 100*50/100/10 = 5%. Wall time is measured rather
// than assumed, as the sleep and the /proc walks can overrun.
Share measure(pid_t launcher, int seconds) {
    ProcTimes a = sample(launcher);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcTimes b = sample(launcher);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
    Share s;
    s.self = 100.0 * static_cast<double>(b.self - a.self) / tck / wall;
    // Web processes may have come or gone; a negative difference means one ended.
    s.children =
        b.children >= a.children ? 100.0 * static_cast<double>(b.children - a.children) / tck / wall : 0;
    return s;
}

// Builds the launcher.cfg JSON: every URL is rooted at the devserver's base, gamePath picks the
// folder the game archive is fetched from ("/" or "/slow/"), and the window geometry matches the
// images startLauncher writes.
std::string config(const std::string& base, const std::string& gamePath) {
    std::ostringstream c;
    c << "{\"ver_url\":\"" << base << "/version.json\",\"ver_src_url\":\"" << base << "/version.json\","
      << "\"game_url\":\"" << base << gamePath << "\",\"game_src_url\":\"" << base << gamePath << "\","
      << "\"game_dir\":\"game\",\"game_exe_name\":\"none\",\"report_url\":\"" << base << "/report\","
      << "\"web_url\":\"" << base << "/page.html\",\"app_name\":\"Veltrano Bench\",\"win_width\":800,"
      << "\"win_height\":500,\"process_x\":100,\"process_y\":400,\"process_bg_width\":420,"
      << "\"process_bg_height\":30,\"process_width\":400,\"process_height\":20,\"close_btn_x\":750,"
      << "\"close_btn_y\":10,\"close_btn_width\":30,\"close_btn_height\":30,\"download_text_x\":100,"
      << "\"download_text_y\":360,\"font_size\":14,\"font_color_r\":255,\"font_color_g\":255,\"font_color_"
         "b\":255,"
      << "\"downlaod_text\":[\"Checking %0.0f%%\",\"Downloading %0.0f%% %s\",\"Unpacking "
         "%0.0f%%\",\"Done\",\"Ready\"],"
      << "\"error_text\":\"failed "
         "%d\",\"web_x\":50,\"web_y\":60,\"web_size_width\":400,\"web_size_height\":250}";
    return c.str();
}

// Gives each run a folder of its own under root holding the images, the config and a copy of the
// launcher binary, then starts it there with its standard output kept in stdout.txt; callers look
// for the installed game's version file under that folder.
pid_t startLauncher(const std::string& root, const std::string& name, const std::string& cfg) {
    std::string dir = root + "/" + name + "/";
    fs::create_directories(dir + "res");
    // Image sizes equal the sizes in config: 800x500 window, 420x30 and 400x20 progress bar, 30x30
    // close button.
    png(dir + "res/bg.png", 800, 500, 0.75, 0.2, 0.2);
    png(dir + "res/process_bg.png", 420, 30, 0.2, 0.2, 0.2);
    png(dir + "res/process.png", 400, 20, 0.1, 0.75, 0.1);
    png(dir + "res/close.png", 30, 30, 0.2, 0.2, 0.75);
    std::ofstream(dir + "launcher.cfg") << cfg;
    fs::copy_file(VELTRANO_PATH, dir + "veltrano", fs::copy_options::overwrite_existing);
    int out = open((dir + "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = spawn({dir + "veltrano"}, out);
    close(out);
    return pid;
}

// Polls every 100 ms; returns false if the path has not appeared within the given seconds.
bool waitForFile(const std::string& path, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A game of about mib MiB in files of 1 to 8 MiB, half random and half repeated text, so that the
// archive is compressed as a real game's would be.
void makeGame(const std::string& dir, int mib) {
    // The fixed seed makes every run build the same game; the 8 MiB noise buffer is the pool that
    // random slices are copied from.
    std::mt19937_64 rng(7);
    std::vector<char> noise(8 << 20);
    for (auto& c : noise) c = static_cast<char>(rng());
    const std::string text = "level data: tiles, sprites, sounds and scripts\n";
    uint64_t left = static_cast<uint64_t>(mib) << 20;
    for (int i = 0; left > 0; ++i) {
        // File i is (1 + i % 8) MiB, cut to what is left; e.g. mib 10 gives files of 1, 2, 3 and 4
        // MiB. Files are spread over sixteen folders d0 to d15 by i % 16.
        const uint64_t size = std::min<uint64_t>(left, (1 + i % 8) << 20);
        fs::create_directories(dir + "/d" + std::to_string(i % 16));
        std::ofstream out(dir + "/d" + std::to_string(i % 16) + "/f" + std::to_string(i), std::ios::binary);
        for (uint64_t done = 0; done < size;) {
            const uint64_t n = std::min<uint64_t>(size - done, 64 << 10);
            // Each file alternates 64 KiB blocks: even blocks (offsets 0, 128 KiB, and so on) are
            // a random slice of the noise, odd ones the repeated text with its last copy cut to
            // fit.
            if ((done >> 16) % 2 == 0) {
                out.write(noise.data() + (rng() % (noise.size() - n)), static_cast<std::streamsize>(n));
            } else {
                for (uint64_t k = 0; k < n; k += text.size())
                    out.write(text.data(),
                              static_cast<std::streamsize>(std::min<uint64_t>(text.size(), n - k)));
            }
            done += n;
        }
        left -= size;
    }
}

// The launcher's shown top-level windows that answer pings (GTK sets _NET_WM_PID and _NET_WM_PING on them).
std::vector<Window> pingableWindows(Display* x, pid_t pid) {
    // Looks only at direct children of the root window; a window counts when its _NET_WM_PID
    // equals pid, it is viewable, and its WM_PROTOCOLS list holds _NET_WM_PING.
    std::vector<Window> found;
    Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False), ping = XInternAtom(x, "_NET_WM_PING", False);
    Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // Xlib hands format-32 property data back as an array of long, hence the read through
        // unsigned long.
        bool ours = XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                       &items, &after, &data) == Success &&
                    data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data) XFree(data);
        Atom* protocols = nullptr;
        int n = 0;
        // Only a window on screen can look "not responding"; before it is shown the launcher is starting.
        XWindowAttributes a;
        ours = ours && XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable;
        if (ours && XGetWMProtocols(x, children[i], &protocols, &n)) {
            if (std::find(protocols, protocols + n, ping) != protocols + n) found.push_back(children[i]);
            XFree(protocols);
        }
    }
    if (children) XFree(children);
    return found;
}

struct Stall {
    std::vector<double> answers;  // ms, one per ping
    double longestAt = 0;         // s since the launcher started
    double finishedAt = 0;
    double firstAt = -1;                          // s since the launcher started, of the first ping answered
    std::vector<std::pair<double, double>> slow;  // (s since the start, ms) of answers over 50 ms
    bool finished = false;
};

// Pings the launcher's window every 10 ms until its game reaches version 1.0.1 (or 600 s pass), or
// with forSeconds > 0, for that long after the window first answered.
Stall pingUntilUpdated(const std::string& root, pid_t pid, Clock::time_point started, double forSeconds = 0) {
    // Each round sends one ping and waits for its answer before the next, so an answer time also
    // covers any backlog in the launcher's loop. The first pingable window found stays the target
    // for the whole run.
    Stall r;
    Display* x = XOpenDisplay(nullptr);
    if (!x) return r;
    // Windows come and go while they are looked at; a vanished one is simply not ours.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    Window target = 0;
    // Answers to _NET_WM_PING are sent back to the root window with substructure masks, so
    // selecting SubstructureNotify on the root lets this connection receive them; the structure
    // events that arrive too are read and dropped by the wait loop.
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False), ping = XInternAtom(x, "_NET_WM_PING", False);
    const auto end = started + std::chrono::seconds(600);
    double longest = 0;
    // serial counts up every round, including rounds that only waited for a window, so each ping
    // carries a number no earlier ping used and a late answer to an old ping is not taken for the
    // current one.
    for (unsigned long serial = 1; Clock::now() < end; ++serial) {
        if (target == 0) {
            auto windows = pingableWindows(x, pid);
            if (windows.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            target = windows.front();
        }
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        // l[0] names the protocol, l[1] carries the serial the answer must echo, l[2] is the
        // window pinged.
        e.xclient.data.l[0] = static_cast<long>(ping);
        e.xclient.data.l[1] = static_cast<long>(serial);
        e.xclient.data.l[2] = static_cast<long>(target);
        XSendEvent(x, target, False, NoEventMask, &e);
        XFlush(x);
        const auto sent = Clock::now();
        bool answered = false;
        while (!answered && Clock::now() < end) {
            pollfd p{ConnectionNumber(x), POLLIN, 0};
            // Queued events are read first; only with the queue empty does it wait on the socket,
            // in 1 s slices, so a missing answer is waited for up to the 600 s deadline.
            if (XPending(x) == 0 && poll(&p, 1, 1000) <= 0) continue;
            XEvent reply;
            XNextEvent(x, &reply);
            answered = reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                       static_cast<Atom>(reply.xclient.data.l[0]) == ping &&
                       static_cast<unsigned long>(reply.xclient.data.l[1]) == serial;
        }
        // ms is the answer time; at is when the ping was sent, in seconds since the launcher was
        // started, so time before its window appeared is included.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        r.answers.push_back(ms);
        const double at = std::chrono::duration<double>(sent - started).count();
        if (r.firstAt < 0) r.firstAt = at;
        if (ms > 50) r.slow.emplace_back(at, ms);
        if (ms > longest) {
            longest = ms;
            r.longestAt = at;
        }
        // Timed mode: e.g. a first answer at 1.2 s with forSeconds 3 ends on the first ping sent
        // after 4.2 s.
        if (forSeconds > 0) {
            if (at - r.firstAt > forSeconds) {
                r.finished = true;
                r.finishedAt = std::chrono::duration<double>(Clock::now() - started).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Update mode ends once the installed version file reads 1.0.1, the version main packs;
        // the file is checked after every answered ping.
        std::ifstream version(root + "/stall/game/version");
        std::string v;
        if (version >> v && v == "1.0.1") {
            r.finished = true;
            r.finishedAt = std::chrono::duration<double>(Clock::now() - started).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(x);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // Modes: --up-to-date [runs] times starts with nothing to update on a 4 MiB game (5 runs
    // unless given, at least 1); --stall MIB times one update of a MIB game; anything else is CPU
    // mode, with argv[1] as seconds, at least 1 and 10 by default.
    const bool upToDateMode = argc > 1 && std::strcmp(argv[1], "--up-to-date") == 0;
    const int upToDateRuns = upToDateMode && argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const bool stallMode = upToDateMode || (argc > 2 && std::strcmp(argv[1], "--stall") == 0);
    const int stallMib = upToDateMode ? 4 : stallMode ? std::max(1, atoi(argv[2])) : 0;
    int seconds = argc > 1 && !stallMode ? std::max(1, atoi(argv[1])) : 10;
    char tmpl[] = "/tmp/veltrano-ui-idle-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    std::string root = tmpl;
    // Home, data, config, cache and runtime folders all point under the temporary root, so the
    // launcher and its web processes write nothing outside it; 0700 because a runtime folder must
    // be private to its user.
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        std::string dir = root + "/env/" + v;
        fs::create_directories(dir);
        chmod(dir.c_str(), 0700);
        setenv(v, dir.c_str(), 1);
    }
    setenv("XDG_DESKTOP_DIR", (root + "/env/HOME").c_str(), 1);

    pid_t xvfb = -1, server = -1, idle = -1, busy = -1;
    int status = 1;
    // do ... while (false) lets any failed step break out to the shared cleanup below; status
    // stays 1 unless a mode completes.
    do {
        // -displayfd 1 makes Xvfb write the display number it picked to standard output, which
        // firstLine reads; -noreset keeps the server from resetting when its last client leaves,
        // as launchers come and go.
        std::string display = firstLine({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                         "-nolisten", "tcp", "-noreset"},
                                        &xvfb);
        if (display.empty()) {
            fprintf(stderr, "bench_ui_idle: Xvfb did not start\n");
            break;
        }
        setenv("DISPLAY", (":" + display).c_str(), 1);

        std::string game = root + "/gamesrc", srv = root + "/srv";
        fs::create_directories(game);
        fs::create_directories(srv + "/slow");
        // The stall modes pack a mixed, compressible game at level 6; CPU mode packs 8 MiB read
        // from /dev/urandom at level 0.
        if (stallMode) {
            makeGame(game, stallMib);
        } else {
            std::ifstream random("/dev/urandom", std::ios::binary);
            std::vector<char> bytes(8 << 20);
            random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            std::ofstream(game + "/data.bin", std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_t pack = spawn({VELTRANO_PACK_PATH, "--game", game, "--version", "1.0.1", "--out-dir", srv,
                            "--level", stallMode ? "6" : "0"},
                           quiet);
        if (quiet >= 0) close(quiet);
        int packStatus = -1;
        // Waits for the packer; any status other than a clean exit 0 stops the run.
        waitpid(pack, &packStatus, 0);
        if (packStatus != 0) {
            fprintf(stderr, "bench_ui_idle: packing failed\n");
            break;
        }
        // The same archive is also served under /slow/, the path the devserver throttles, so the
        // busy launcher downloads it slowly while the others fetch it at full speed.
        fs::copy_file(srv + "/game-1.0.1.zip", srv + "/slow/game-1.0.1.zip");
        std::ofstream(srv + "/page.html") << "<html><body style='background:#0ff'>Login page</body></html>";
        // 40 kB/s per range: the ten ranges take about 20 s for the 8 MB archive.
        std::string base = firstLine({VELTRANO_DEVSERVER_PATH, "--root", srv, "--port", "0", "--faults",
                                      R"({"path":"/slow/game-1.0.1.zip","rate":40000})"},
                                     &server);
        // Port 0 lets the devserver pick a free port; its first output line is the base URL every
        // config is built on, and no line means it did not start.
        if (base.empty()) {
            fprintf(stderr, "bench_ui_idle: devserver did not start\n");
            break;
        }

        // One start of the launcher in "stall", pinged until its update ends (forSeconds 0) or for
        // that long after its window first answered.
        auto pingLauncher = [&](double forSeconds) {
            // started is taken before the launcher is spawned, so all times count from its start.
            const auto started = Clock::now();
            // idle holds the running launcher so the cleanup at the end can stop it if a later
            // step breaks out.
            idle = startLauncher(root, "stall", config(base, "/"));
            Stall r = pingUntilUpdated(root, idle, started, forSeconds);
            stop(idle);
            idle = -1;
            if (r.answers.empty())
                fprintf(stderr, "bench_ui_idle: no window of the launcher answered a ping\n");
            return r;
        };
        if (upToDateMode) {
            // The game is installed once; every measured start then finds it up to date.
            idle = startLauncher(root, "stall", config(base, "/"));
            // The first start gets up to 120 s to install the game and is then stopped; later
            // starts reuse the same stall folder and so find the game installed.
            const bool installed = waitForFile(root + "/stall/game/version", 120);
            stop(idle);
            idle = -1;
            if (!installed) {
                fprintf(stderr, "bench_ui_idle: the first update did not finish\n");
                break;
            }
            std::vector<double> longest;
            printf("starts with the game up to date, pinged for 3 s after the window first answered:\n");
            for (int run = 0; run < upToDateRuns; ++run) {
                Stall r = pingLauncher(3.0);
                if (r.answers.empty()) break;
                // Sorted answers give the longest as the last element and the median at index
                // size/2, e.g. index 150 of 301 pings.
                std::vector<double> sorted = r.answers;
                std::sort(sorted.begin(), sorted.end());
                longest.push_back(sorted.back());
                printf("  run %d: %zu pings, longest %.1f ms (at %.2f s), median %.1f ms\n", run + 1,
                       sorted.size(), sorted.back(), r.longestAt, sorted[sorted.size() / 2]);
            }
            // A run with no answer leaves fewer entries than runs, and the mode ends with status
            // 1.
            if (longest.size() != static_cast<size_t>(upToDateRuns)) break;
            std::sort(longest.begin(), longest.end());
            printf(
                "longest answer per run: median %.1f ms, spread %.1f-%.1f ms (goal: every run under 50 ms)\n",
                longest[longest.size() / 2], longest.front(), longest.back());
            status = 0;
            break;
        }
        if (stallMode) {
            Stall r = pingLauncher(0);
            if (r.answers.empty()) break;
            std::vector<double> sorted = r.answers;
            std::sort(sorted.begin(), sorted.end());
            printf("update of a %d MiB game in the real window: %s after %.1f s\n", stallMib,
                   r.finished ? "finished" : "NOT finished", r.finishedAt);
            // The 99th percentile is the sorted answer at index size*99/100, e.g. index 990 of
            // 1000 pings.
            printf(
                "  %zu pings answered: longest %.1f ms (at %.1f s), 99th percentile %.1f ms, median %.1f ms"
                " (goal: longest under 50 ms)\n",
                sorted.size(), sorted.back(), r.longestAt, sorted[sorted.size() * 99 / 100],
                sorted[sorted.size() / 2]);
            for (const auto& [at, ms] : r.slow) printf("  slow answer at %.2f s: %.1f ms\n", at, ms);
            // Status 0 only when the version file showed 1.0.1 before the 600 s limit.
            status = r.finished ? 0 : 1;
            break;
        }
        idle = startLauncher(root, "idle", config(base, "/"));
        if (!waitForFile(root + "/idle/game/version", 60)) {
            fprintf(stderr, "bench_ui_idle: the update did not finish\n");
            break;
        }
        // After the update the launcher gets 3 s to settle before the idle measurement starts.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Share a = measure(idle, seconds);
        stop(idle);
        idle = -1;

        busy = startLauncher(root, "busy", config(base, "/slow/"));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Share b = measure(busy, seconds);
        // Checked after the measurement: if the version file already exists, the download ended
        // inside the window and the row says so.
        bool stillDownloading = !fs::exists(root + "/busy/game/version");
        stop(busy);
        busy = -1;

        printf("launcher CPU over %d s (share of one core)\n", seconds);
        printf("  idle after the update:      launcher %5.2f %%   web processes %5.2f %%\n", a.self,
               a.children);
        printf("  during throttled download:  launcher %5.2f %%   web processes %5.2f %%%s\n", b.self,
               b.children, stillDownloading ? "" : "   (download ended early)");
        status = 0;
    } while (false);

    // Cleanup for every way out of the loop: launchers first, then the devserver and Xvfb, then
    // the temporary root with errors ignored.
    stop(busy);
    stop(idle);
    stop(server);
    stop(xvfb);
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
