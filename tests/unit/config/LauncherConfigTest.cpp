/*
 * Checks how the LauncherConfig singleton reads the launcher's JSON file through TestEnv. It
 * covers which defaults hold when the file is missing or its root is not an object, and how each
 * key is typed. It also covers what a wrong type, an overflowing number or a bad address does, and
 * which notes reach the log file and standard output. Each check writes a file, loads it and reads
 * values back through the accessors. A key that fails its own check keeps its default while the
 * other keys in the same file are still taken. expectDefaults is the reference set used after a
 * failed load and after reset.
 */
#include "config/LauncherConfig.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestEnv.h"

namespace veltrano {
namespace {

class LauncherConfigTest : public test::VeltranoTest {
protected:
    const LauncherConfig& cfg() { return *LauncherConfig::instance(); }

    void expectDefaults() {
        // Defaults: a 1136x640 window, font size 16, empty texts and list, web_x 0 and certificate
        // checks on.
        EXPECT_EQ(cfg().logPath(), "");
        EXPECT_EQ(cfg().win_width(), 1136);
        EXPECT_EQ(cfg().win_height(), 640);
        EXPECT_EQ(cfg().font_size(), 16);
        EXPECT_EQ(cfg().web_url(), "");
        EXPECT_EQ(cfg().game_dir(), "");
        EXPECT_TRUE(cfg().downlaod_text().empty());
        EXPECT_EQ(cfg().web_x(), 0);
        EXPECT_TRUE(cfg().tls_verify());
        EXPECT_EQ(cfg().ca_file(), "");
    }
};

TEST_F(LauncherConfigTest, MissingFileKeepsDefaults) {
    // No file: loadConfig returns false.
    EXPECT_FALSE(env.loadConfig());
    expectDefaults();
}

TEST_F(LauncherConfigTest, RootsThatAreNotObjectsCountAsMissing) {
    // Each text is a non-object root, is cut short or has text after the object; all make
    // loadConfig fail and leave every default.
    for (const char* text : {"[1, 2, 3]", "null", "{\"web_url\": \"http://x/\"", "", "\"text\"", "42",
                             "{\"web_url\": \"a\"} trailing"}) {
        ASSERT_TRUE(env.writeConfig(text));
        EXPECT_FALSE(env.loadConfig()) << text;
        expectDefaults();
    }
    // Nesting deep enough to exhaust a recursive reader's stack.
    ASSERT_TRUE(env.writeConfig("{\"downlaod_text\":" + std::string(1000000, '[')));
    // A million unclosed brackets must fail to load rather than crash.
    EXPECT_FALSE(env.loadConfig());
    expectDefaults();
}

TEST_F(LauncherConfigTest, LogPathFromLogName) {
    ASSERT_TRUE(env.writeConfig(R"({"log_name": "x.log"})"));
    EXPECT_TRUE(env.loadConfig());
    // log_name is joined to the launcher directory; keys not in the file keep their defaults.
    EXPECT_EQ(cfg().logPath(), env.launcherDir() + "/x.log");
    EXPECT_EQ(cfg().win_width(), 1136);
    EXPECT_EQ(cfg().web_url(), "");

    ASSERT_TRUE(env.writeConfig(R"({"app_name": "Demo"})"));
    EXPECT_TRUE(env.loadConfig());
    // Without a text log_name the file is Veltrano.log, whatever app_name is. launcherDir()
    // already ends in a slash, so the joined path keeps a doubled slash, which the next check
    // pins.
    EXPECT_EQ(cfg().logPath(), env.launcherDir() + "/Veltrano.log");
    EXPECT_NE(cfg().logPath().find("//Veltrano.log"), std::string::npos);

    ASSERT_TRUE(env.writeConfig(R"({"log_name": 7})"));
    EXPECT_TRUE(env.loadConfig());
    EXPECT_EQ(cfg().logPath(), env.launcherDir() + "/Veltrano.log") << "a non-text log_name is absent";
}

TEST_F(LauncherConfigTest, EveryKeyIsRead) {
    // Every known key with a distinct value, plus an unknown object that must be skipped without
    // disturbing the rest.
    ASSERT_TRUE(env.writeConfig(R"({
        "ver_url": "https://v.test/v.json", "ver_src_url": "http://vs.test/v.json", "game_url": "http://g.test/",
        "game_src_url": "HTTPS://gs.test:8443/g/", "game_dir": "game",
        "game_exe_name": "game.exe", "parent_name": "p", "launcher_name": "l", "launcher_icon": "i.png",
        "report_url": "r", "app_name": "\u4e2d", "app_id": "id", "main_channel": "mc", "font": "Sans",
        "web_url": "http://w/", "error_text": "e", "process_data_type": "77", "process_data_msg": "m",
        "font_size": 20, "win_width": 800, "win_height": 600, "process_x": 1, "process_y": 2,
        "download_text_x": 3, "download_text_y": 4, "font_color_r": 5, "font_color_g": 6, "font_color_b": 7,
        "process_bg_width": 8, "process_bg_height": 9, "process_width": 10, "process_height": 11,
        "close_btn_x": 12, "close_btn_y": 13, "close_btn_width": 14, "close_btn_height": 15,
        "web_size_width": 16, "web_size_height": 17, "web_x": -18, "web_y": 19,
        "downlaod_text": ["one", "two", "three"], "ca_file": "/etc/ca.pem", "tls_verify": true,
        "unknown": {"nested": 1}
    })"));
    ASSERT_TRUE(env.loadConfig());
    EXPECT_EQ(cfg().ver_url(), "https://v.test/v.json");
    EXPECT_EQ(cfg().ver_src_url(), "http://vs.test/v.json");
    EXPECT_EQ(cfg().game_url(), "http://g.test/");
    EXPECT_EQ(cfg().game_src_url(), "HTTPS://gs.test:8443/g/");
    // Both fallback addresses are valid here, so both report true.
    EXPECT_TRUE(cfg().hasVerSrcUrl());
    EXPECT_TRUE(cfg().hasGameSrcUrl());
    EXPECT_EQ(cfg().game_dir(), "game");
    EXPECT_EQ(cfg().game_exe_name(), "game.exe");
    EXPECT_EQ(cfg().parent_name(), "p");
    EXPECT_EQ(cfg().launcher_name(), "l");
    EXPECT_EQ(cfg().launcher_icon(), "i.png");
    EXPECT_EQ(cfg().report_url(), "r");
    EXPECT_EQ(cfg().app_name(), "\xe4\xb8\xad");
    EXPECT_EQ(cfg().app_id(), "id");
    EXPECT_EQ(cfg().main_channel(), "mc");
    EXPECT_EQ(cfg().font(), "Sans");
    EXPECT_EQ(cfg().web_url(), "http://w/");
    EXPECT_EQ(cfg().error_text(), "e");
    EXPECT_EQ(cfg().process_data_type(), "77");
    EXPECT_EQ(cfg().process_data_msg(), "m");
    EXPECT_EQ(cfg().ca_file(), "/etc/ca.pem");
    EXPECT_TRUE(cfg().tls_verify());
    const int numbers[] = {cfg().font_size(),
                           cfg().win_width(),
                           cfg().win_height(),
                           cfg().process_x(),
                           cfg().process_y(),
                           cfg().download_text_x(),
                           cfg().download_text_y(),
                           cfg().font_color_r(),
                           cfg().font_color_g(),
                           cfg().font_color_b(),
                           cfg().process_bg_width(),
                           cfg().process_bg_height(),
                           cfg().process_width(),
                           cfg().process_height(),
                           cfg().close_btn_x(),
                           cfg().close_btn_y(),
                           cfg().close_btn_width(),
                           cfg().close_btn_height(),
                           cfg().web_size_width(),
                           cfg().web_size_height(),
                           cfg().web_x(),
                           cfg().web_y()};
    // web_x of -18 shows negative geometry is accepted.
    const int want[] = {20, 800, 600, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, -18, 19};
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(numbers[i], want[i]) << "number #" << i;
    EXPECT_EQ(cfg().downlaod_text(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(LauncherConfigTest, WrongTypesCountAsAbsent) {
    // A quoted number, a fraction, 4294967296 (too large for an int), null, a boolean, and a
    // number, array or object where text is expected all leave the default. downlaod_text must be
    // an array, so a single string gives an empty list.
    ASSERT_TRUE(env.writeConfig(R"({
        "win_width": "800", "win_height": 1.5, "font_size": 4294967296, "web_x": null, "process_x": true,
        "web_url": 5, "game_dir": ["x"], "app_name": {"a": 1}, "tls_verify": "no", "ca_file": 1,
        "downlaod_text": "just one"
    })"));
    ASSERT_TRUE(env.loadConfig());
    EXPECT_EQ(cfg().win_width(), 1136);
    EXPECT_EQ(cfg().win_height(), 640);
    EXPECT_EQ(cfg().font_size(), 16);
    EXPECT_EQ(cfg().web_x(), 0);
    EXPECT_EQ(cfg().process_x(), 0);
    EXPECT_EQ(cfg().web_url(), "");
    EXPECT_EQ(cfg().game_dir(), "");
    EXPECT_EQ(cfg().app_name(), "");
    EXPECT_TRUE(cfg().tls_verify());
    EXPECT_EQ(cfg().ca_file(), "");
    EXPECT_TRUE(cfg().downlaod_text().empty());

    ASSERT_TRUE(env.writeConfig(R"({"downlaod_text": ["a", 1, null, "b", ["c"]]})"));
    ASSERT_TRUE(env.loadConfig());
    // Inside the array, non-text elements, nested arrays included, are dropped and the text ones
    // keep their order.
    EXPECT_EQ(cfg().downlaod_text(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LauncherConfigTest, NumbersBeyondADoubleCountAsAbsentAndTheRestIsRead) {
    // -1e400, 1e400, 2E+999999 and a 1 followed by 400 zeros all overflow a double. Each such key
    // keeps its default, reading goes on to web_y and app_name, and an overflowing array element
    // is dropped.
    ASSERT_TRUE(env.writeConfig(R"({"win_width": -1e400, "win_height": 1e400, "font_size": 2E+999999,
        "web_x": 1)" + std::string(400, '0') +
                                R"(, "web_y": 7, "downlaod_text": ["a", -1e400, "b"],
        "app_name": "kept"})"));
    ASSERT_TRUE(env.loadConfig());
    EXPECT_EQ(cfg().win_width(), 1136);
    EXPECT_EQ(cfg().win_height(), 640);
    EXPECT_EQ(cfg().font_size(), 16);
    EXPECT_EQ(cfg().web_x(), 0);
    EXPECT_EQ(cfg().web_y(), 7);
    EXPECT_EQ(cfg().downlaod_text(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cfg().app_name(), "kept");
}

TEST_F(LauncherConfigTest, OnlyAbsoluteHttpAddressesAreTaken) {
    const char* keys[] = {"ver_url", "ver_src_url", "game_url", "game_src_url"};
    auto address = [&](int key) {
        const std::string* values[] = {&cfg().ver_url(), &cfg().ver_src_url(), &cfg().game_url(),
                                       &cfg().game_src_url()};
        return *values[key];
    };
    for (int key = 0; key < 4; ++key) {
        for (const char* bad : {"game-2.0.zip", "/srv/game/", "ftp://h.test/x", "file:///etc/passwd",
                                "http:/h.test/", "http://", "https:///x", "//h.test/x", "http://h.test/a b",
                                "http://h.test/\\u0001", " http://h.test/"}) {
            SCOPED_TRACE(std::string(keys[key]) + " = " + bad);
            ASSERT_TRUE(env.writeConfig("{\"" + std::string(keys[key]) + "\": \"" + bad +
                                        "\", \"app_name\": \"kept\", \"log_name\": \"c.log\"}"));
            ASSERT_TRUE(env.loadConfig());
            EXPECT_EQ(address(key), "");
            EXPECT_EQ(cfg().app_name(), "kept");
            EXPECT_NE(env.readFile("c.log").find(std::string("\"") + keys[key] + "\" is not an absolute"),
                      std::string::npos);
            // Removing the log each round means the next search sees only that round's line.
            std::filesystem::remove(env.path("c.log"));
        }
        // Scheme case is ignored, and ports, IPv4 and bracketed IPv6 hosts are kept exactly as
        // written.
        for (const char* good : {"http://127.0.0.1:1/v.json", "HTTPS://h.test", "http://[::1]:8080/game-"}) {
            ASSERT_TRUE(env.writeConfig("{\"" + std::string(keys[key]) + "\": \"" + good + "\"}"));
            ASSERT_TRUE(env.loadConfig());
            EXPECT_EQ(address(key), good);
        }
    }
    // No fallback server: the updater keeps to the primary.
    ASSERT_TRUE(env.writeConfig(R"({"ver_url": "http://h.test/v.json", "game_src_url": "game-2.0.zip"})"));
    ASSERT_TRUE(env.loadConfig());
    // hasVerSrcUrl is false because the key is absent, hasGameSrcUrl because its value was
    // rejected.
    EXPECT_FALSE(cfg().hasVerSrcUrl());
    EXPECT_FALSE(cfg().hasGameSrcUrl());
}

TEST_F(LauncherConfigTest, TransferKeys) {
    // max_download_speed is a KiB count that is 0 when absent, negative or not a number. proxy is
    // optional: absent, null or non-text give nullopt, while an empty string is kept as an empty
    // value.
    const struct {
        const char* members;
        int kib;
        std::optional<std::string> proxy;
    } rows[] = {
        {"", 0, std::nullopt},
        {R"("max_download_speed": 2048, "proxy": "socks5h://127.0.0.1:1080")", 2048,
         "socks5h://127.0.0.1:1080"},
        {R"("proxy": "")", 0, ""},
        {R"("max_download_speed": -5, "proxy": 3128)", 0, std::nullopt},
        {R"("max_download_speed": "100", "proxy": null)", 0, std::nullopt},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(env.writeConfig(std::string("{") + row.members + "}"));
        ASSERT_TRUE(env.loadConfig());
        EXPECT_EQ(cfg().max_download_speed(), row.kib) << row.members;
        EXPECT_EQ(cfg().proxy(), row.proxy) << row.members;
    }
}

TEST_F(LauncherConfigTest, GeometryWithoutDefaultIsZeroWhenAbsent) {
    ASSERT_TRUE(env.writeConfig(R"({"web_x": 5})"));
    ASSERT_TRUE(env.loadConfig());
    EXPECT_EQ(cfg().web_x(), 5);
    // Apart from the keys in expectDefaults, these geometry keys read 0 when absent.
    for (int v : {cfg().process_bg_width(), cfg().process_bg_height(), cfg().process_width(),
                  cfg().process_height(), cfg().close_btn_x(), cfg().close_btn_y(), cfg().close_btn_width(),
                  cfg().close_btn_height(), cfg().web_size_width(), cfg().web_size_height(), cfg().web_y()})
        EXPECT_EQ(v, 0);
}

TEST_F(LauncherConfigTest, TlsVerifyOffIsLogged) {
    ASSERT_TRUE(env.writeConfig(R"({"tls_verify": false, "log_name": "t.log"})"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(env.loadConfig());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(cfg().tls_verify());
    // The log line has a leading space and ends in CR LF, while stdout gets the same text ending
    // in LF alone.
    EXPECT_NE(env.readFile("t.log").find(" tls_verify is off: server certificates are not checked\r\n"),
              std::string::npos);
    EXPECT_EQ(out, "tls_verify is off: server certificates are not checked\n");

    ASSERT_TRUE(env.writeConfig(R"({"log_name": "quiet.log"})"));
    ASSERT_TRUE(env.loadConfig());
    // With checks on, nothing is logged, so the log file is never created.
    EXPECT_FALSE(env.exists("quiet.log"));
}

TEST_F(LauncherConfigTest, ResetRestoresDefaults) {
    ASSERT_TRUE(env.writeConfig(R"({"win_width": 10, "downlaod_text": ["a"], "log_name": "l"})"));
    ASSERT_TRUE(env.loadConfig());
    // reset restores the defaults after a successful load, including the list and the log path.
    LauncherConfig::instance()->reset();
    expectDefaults();
}

}  // namespace
}  // namespace veltrano
