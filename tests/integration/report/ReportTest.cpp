/*
 * Integration tests of the reporting code against a local DevServer that records each POST it
 * receives. Each test writes a config whose values need escaping, calls initReport with a user
 * name, and sends reports with sendReport. Delivery happens only while pumpUntil pumps the
 * Scheduler singleton, so tests pump until the server has the reports or the log file shows the
 * expected line. ReportInfo holds the values shared by every report, and an Install.log file
 * present when initReport runs turns every later send into a no-op. TearDown drains the Scheduler
 * so nothing is delivered after the test folder is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/Log.h"
#include "net/Scheduler.h"
#include "report/Report.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"
#include "support/TestUtil.h"
#include "util/Encoding.h"

namespace veltrano {
namespace {

using test::DevServer;
using test::DevServerReport;
using test::pumpUntil;

// Field names every report carries with no extra record; tests compare a report's names against
// this set, adding whatever extra fields they expect.
const std::set<std::string> kAlwaysSent = {
    "app_id",      "app_name",     "data_type",    "install_time",   "main_channel", "phone_uuid", "platform",
    "sub_channel", "system_brand", "system_model", "system_version", "time",         "user_name"};

// Percent-encoding of the wire: everything but letters, digits and "-._~".
std::string escape(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes above 0x7F non-negative for std::isalnum and for the
    // shift, and each byte of a multi-byte UTF-8 character is escaped on its own.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // For example '/' is 0x2F: c >> 4 gives 2 and c & 15 gives 15, so the output is "%2F";
            // a space gives "%20".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// "00-1A-2B-3C-4D-5E" (upper-case hexadecimal) or the fallback "00:00:00:00".
bool isMachineId(const std::string& id) {
    if (id == "00:00:00:00") return true;
    // Six two-digit groups joined by five dashes make 17 characters.
    if (id.size() != 17) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        // Positions 2, 5, 8, 11 and 14 (i % 3 == 2) must be dashes, and every other position must
        // be a digit or an upper-case A to F, so lower-case hex fails.
        const bool ok =
            i % 3 == 2 ? id[i] == '-'
                       : std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'A' && id[i] <= 'F');
        if (!ok) return false;
    }
    return true;
}

// Whole seconds written with "%f".
bool isWholeSecondsText(const std::string& text) {
    const size_t dot = text.find('.');
    // The dot must exist and not lead, and everything from it must be exactly ".000000". So
    // "12.000000" passes, while ".000000" and "12.500000" fail.
    if (dot == 0 || dot == std::string::npos || text.substr(dot) != ".000000") return false;
    // The first non-digit must be the dot itself, which rejects a sign or other characters before
    // it, such as "-3.000000".
    return text.find_first_not_of("0123456789") == dot;
}

// Keeps only the names of the fields; any repeated name collapses into one entry.
std::set<std::string> names(const DevServerReport& r) {
    std::set<std::string> out;
    for (const auto& [name, value] : r.fields) out.insert(name);
    return out;
}

// Each test starts the server rooted at the test folder and points report_url at its /report path.
// It then initializes reporting with a user name that contains '%', so user_name escaping is
// exercised in every report.
class Reports : public test::VeltranoTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({.root = env.root()})) << server.error();
        configure(server.url("/report"));
        initReport("player one%");
    }
    void TearDown() override {
        // Deliver whatever is still in flight before the folder goes away.
        pumpUntil([] { return Scheduler::instance()->size() == 0; });
    }
    void configure(const std::string& reportUrl) {
        // The values mix characters left as they are ('~', '.', '_', '-') with ones that must be
        // escaped ('/', '&', '=', '+', and a non-ASCII character given as a JSON escape).
        ASSERT_TRUE(env.writeConfig(R"({"report_url": ")" + reportUrl + R"(",
            "app_name": "Veltrano Demo/\u6d4b", "app_id": "77~x.y_z-1", "main_channel": "a&b=c+d"})"));
        ASSERT_TRUE(env.loadConfig());
    }
    // Re-reads the server's reports on each pump. If pumpUntil gives up, the result may hold fewer
    // than n reports, which is why callers assert the size.
    std::vector<DevServerReport> waitForReports(size_t n) {
        std::vector<DevServerReport> got;
        pumpUntil([&] { return (got = server.reports()).size() >= n; });
        return got;
    }
    bool waitForLog(const std::string& text) {
        return pumpUntil([&] { return log().find(text) != std::string::npos; });
    }
    std::string log() const { return env.readFile("Veltrano.log"); }

    DevServer server;
};

TEST_F(Reports, WireFormatIsSortedEscapedAndAmpersandTerminated) {
    sendReport(1001);
    const auto got = waitForReports(1);
    ASSERT_EQ(got.size(), 1u);
    const DevServerReport& r = got[0];
    EXPECT_EQ(r.path, "/report");
    EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");

    const ReportInfo* info = ReportInfo::instance();
#ifdef _WIN32
    const std::string platform = "windows";
#else
    const std::string platform = "linux";
#endif
    EXPECT_EQ(info->platform, platform);
    EXPECT_TRUE(isMachineId(info->phone_uuid)) << info->phone_uuid;
    // Machine-dependent values come from ReportInfo through the local escape, so the body can be
    // compared byte for byte. Names appear in sorted order, every pair ends with '&' (the last one
    // too), and empty values appear as "name=". The config has no sub_channel, yet the report
    // carries app_id's value there.
    const std::string expected =
        "app_id=77~x.y_z-1&app_name=Veltrano%20Demo%2F%E6%B5%8B&data_type=1001&"
        "install_time=&main_channel=a%26b%3Dc%2Bd&phone_uuid=" +
        escape(info->phone_uuid) + "&platform=" + platform +
        "&sub_channel=77~x.y_z-1&system_brand=" + escape(info->system_brand) +
        "&system_model=" + escape(info->system_model) + "&system_version=" + escape(info->system_version) +
        "&time=&user_name=player%20one%25&";
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(names(r), kAlwaysSent);
    EXPECT_EQ(r.fields.at("sub_channel"), r.fields.at("app_id"));
    EXPECT_EQ(r.fields.at("install_time"), "");
    EXPECT_EQ(r.fields.at("time"), "");

    // The log line has two spaces between the data type and the status, and ends with CRLF.
    EXPECT_TRUE(waitForLog("report kCCHTTPRequestStateCompleted dataType 1001  200 ok\r\n")) << log();
}

TEST_F(Reports, ExtraRecordAddsOnlyItsNonEmptyFields) {
    ReportExtra speed;
    speed.ad_tracking_id = "1.5 Mb/S";
    sendReport(1015, &speed);
    auto got = waitForReports(1);
    ASSERT_EQ(got.size(), 1u);
    std::set<std::string> expectedNames = kAlwaysSent;
    expectedNames.insert("ad_tracking_id");
    EXPECT_EQ(names(got[0]), expectedNames);
    EXPECT_EQ(got[0].fields.at("ad_tracking_id"), "1.5 Mb/S");
    // rfind with position 0 is a prefix test; ad_tracking_id sorts before app_id, so it opens the
    // body.
    EXPECT_EQ(got[0].body.rfind("ad_tracking_id=1.5%20Mb%2FS&app_id=", 0), 0u) << got[0].body;

    ReportExtra full;
    full.user_name = "someone else";
    full.error = "disk full";
    full.error_no = -5;
    full.bytes_fetched = 0;  // set, even to nothing fetched, it is sent
    sendReport(1014, &full);
    got = waitForReports(2);
    ASSERT_EQ(got.size(), 2u);
    // A user_name in the extra record replaces the one given to initReport.
    EXPECT_EQ(got[1].fields.at("user_name"), "someone else");
    EXPECT_EQ(got[1].fields.at("error"), "disk full");
    EXPECT_EQ(got[1].fields.at("error_no"), "-5");
    EXPECT_EQ(got[1].fields.at("bytes_fetched"), "0");
    // Each send is built only from its own record, so the earlier record's field does not carry
    // over.
    EXPECT_EQ(got[1].fields.count("ad_tracking_id"), 0u);

    ReportExtra empty;
    sendReport(1003, &empty);
    got = waitForReports(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(names(got[2]), kAlwaysSent);
    // An empty record adds nothing, and user_name falls back to the initReport name.
    EXPECT_EQ(got[2].fields.at("user_name"), "player one%");
}

TEST_F(Reports, LogIsAttachedAbove1100Only) {
    writeLog("%s", "line with % and & and = signs");
    sendReport(1100);
    auto got = waitForReports(1);
    ASSERT_EQ(got.size(), 1u);
    // 1100 itself gets no log field; only larger types do.
    EXPECT_EQ(got[0].fields.count("log"), 0u);

    // Waits until 1100's delivery is logged, so the snapshot below already contains its line.
    ASSERT_TRUE(waitForLog("dataType 1100  200 ok"));
    const std::string before = log();
    sendReport(1101);
    // The largest 32-bit unsigned value, which must come through in full as data_type.
    sendReport(4294967295u);
    got = waitForReports(3);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        ASSERT_EQ(got[i].fields.count("log"), 1u);
        // Both reports carry exactly the snapshot, so the log is read when each report is sent,
        // before either delivery appends its own line.
        EXPECT_EQ(got[i].fields.at("log"), before);
        EXPECT_NE(got[i].body.find("line%20with%20%25%20and%20%26%20and%20%3D%20signs"), std::string::npos);
    }
    std::set<std::string> types = {got[1].fields.at("data_type"), got[2].fields.at("data_type")};
    EXPECT_EQ(types, (std::set<std::string>{"1101", "4294967295"}));
}

TEST_F(Reports, MarkerPresentAtStartUpSilencesEveryReport) {
    // A marker present when initReport runs turns suppression on, and its content becomes both
    // install_time and time.
    ASSERT_TRUE(env.writeFile("Install.log", "1765180800.000000"));
    initReport("player one%");
    EXPECT_TRUE(ReportInfo::instance()->suppressed);
    EXPECT_EQ(buildReportFields(1001).at("install_time"), "1765180800.000000");
    EXPECT_EQ(buildReportFields(1001).at("time"), "1765180800.000000");

    sendReport(1001);
    sendReport(1115);
    ReportExtra extra;
    extra.error = "x";
    sendReport(1012, &extra);
    // Suppressed sends queue nothing and write no log line.
    EXPECT_EQ(Scheduler::instance()->size(), 0u);
    EXPECT_EQ(log(), "");

    // A report sent once the marker is gone arrives alone: nothing from before was in flight.
    ASSERT_TRUE(std::remove(env.path("Install.log").c_str()) == 0);
    // Re-initializing after the marker is removed clears suppression.
    initReport("player one%");
    sendReport(1003);
    ASSERT_TRUE(waitForLog("dataType 1003  200 ok"));
    const auto got = server.reports();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields.at("data_type"), "1003");
    EXPECT_EQ(log().find("dataType 1001"), std::string::npos);
    EXPECT_EQ(log().find("dataType 1115"), std::string::npos);
}

TEST_F(Reports, InstallTimeIsWrittenOnceAndTheGateStaysOpenForTheRun) {
    const double before = nowSeconds();
    // Must land between the two clock readings, written as whole seconds.
    writeInstallTime();
    const double after = nowSeconds();
    const std::string written = env.readFile("Install.log");
    ASSERT_TRUE(isWholeSecondsText(written)) << written;
    EXPECT_GE(std::atof(written.c_str()), before);
    EXPECT_LE(std::atof(written.c_str()), after);

    ASSERT_TRUE(env.writeFile("Install.log", "kept as it is"));
    // An existing file is left untouched.
    writeInstallTime();
    EXPECT_EQ(env.readFile("Install.log"), "kept as it is");

    sendReport(1012);
    const auto got = waitForReports(1);
    ASSERT_EQ(got.size(), 1u);
    // The file written during this run neither suppresses reports nor feeds install_time, because
    // initReport ran before it existed.
    EXPECT_EQ(got[0].fields.at("install_time"), "");
}

TEST_F(Reports, ReportFromAWorkerThreadIsDeliveredOnTheTickingThread) {
    // The worker only queues the report. Delivery and its log line happen on the thread that pumps
    // the Scheduler, which here is the test thread.
    std::thread worker([] { sendReport(1012); });
    worker.join();
    EXPECT_TRUE(waitForLog("report kCCHTTPRequestStateCompleted dataType 1012  200 ok")) << log();
    EXPECT_EQ(waitForReports(1).size(), 1u);
}

TEST_F(Reports, ServerErrorsAreLoggedAndUnreachableServersAreSilent) {
    // Only the first request gets the 503, and its log line ends in "fault" instead of "ok".
    ASSERT_TRUE(server.addFault(R"({"path": "/report", "status": 503, "times": 1})"));
    sendReport(1007);
    EXPECT_TRUE(waitForLog("report kCCHTTPRequestStateCompleted dataType 1007  503 fault\r\n")) << log();

    // A port that was free a moment ago: the connection is refused.
    const int port = test::freeLoopbackPort();
    ASSERT_NE(port, 0);
    configure("http://127.0.0.1:" + std::to_string(port) + "/report");
    sendReport(1008);
    // An empty URL.
    configure("");
    sendReport(1010);
    // Both requests leave the Scheduler without a log line: neither a refused connection nor an
    // empty URL is logged.
    ASSERT_TRUE(pumpUntil([] { return Scheduler::instance()->size() == 0; }));
    EXPECT_EQ(log().find("dataType 1008"), std::string::npos);
    EXPECT_EQ(log().find("dataType 1010"), std::string::npos);
}

TEST_F(Reports, ReportsInFlightDoNotDisturbTheExit) {
    ASSERT_TRUE(server.addFault(R"({"path": "/report", "delay_ms": 1500})"));
    // EXPECT_EXIT runs the block in a child process. The delayed answer keeps both reports in
    // flight when exit(0) is called, and the test passes only if the process still ends with code
    // 0, whatever it writes to stderr.
    EXPECT_EXIT(
        {
            sendReport(1013);
            sendReport(1115);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrano
