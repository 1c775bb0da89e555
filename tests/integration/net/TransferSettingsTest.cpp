// The process-wide transfer settings against the loopback devserver and a loopback proxy: the
// download cap shared by parallel ranges, the stall rule, and the proxy every transfer takes.

#include <gtest/gtest.h>

#include <chrono>

#include "NetTestSupport.h"
#include "net/DownloadFile.h"
#include "net/HTTPRequest.h"
#include "support/TestEnv.h"
#include "support/TestProxy.h"

namespace veltrano::test {
namespace {

class TransferSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(web.file("page.txt"), "hello page");
        ASSERT_TRUE(server.start({.root = web.path()})) << server.error();
    }

    // The log of a launcher.cfg that names only the log file.
    void logToFile() {
        ASSERT_TRUE(env.writeConfig(R"({"log_name": "t.log"})"));
        ASSERT_TRUE(env.loadConfig());
    }

    TestEnv env;
    TempFolder web, work;
    DevServer server;
};

TEST_F(TransferSettingsTest, CapHoldsForTheSumOfTenRanges) {
    const std::string source = randomBytes(8 << 20, 3);
    writeFile(web.file("game.zip"), source);
    TransferSettingsScope cap({.maxBytesPerSecond = 2048 << 10});

    bool finished = false;
    unsigned outcome = 0;
    DownloadFile* task = DownloadFile::create(
        [&](unsigned event, DownloadFile*) {
            if (event == kDownloadFileProgress) return;
            finished = true;
            outcome = event;
        },
        server.url("/game.zip"), work.file("game.zip"), source.size(), 10);
    const auto begin = std::chrono::steady_clock::now();
    task->start();
    ASSERT_TRUE(pumpUntil([&] { return finished; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    ASSERT_EQ(outcome, kDownloadFileCompleted);
    EXPECT_EQ(server.ranges("/game.zip").size(), 10u);
    // 8 MiB at 2 MiB/s: 4 s, whatever the number of connections.
    EXPECT_GE(seconds, 3.6);
    EXPECT_LE(seconds, 4.6);
    EXPECT_EQ(readFile(work.file("game.zip")), source);
}

TEST_F(TransferSettingsTest, TransfersWithoutASinkAreNotCapped) {
    // At the cap the body would take 16 s; the wait ends at 8.
    writeFile(web.file("manifest.json"), randomBytes(256 << 10, 5));
    TransferSettingsScope cap({.maxBytesPerSecond = 16 << 10});
    TransferOutcome o;
    HTTPRequest* r = HTTPRequest::create(
        [&o](int state, HTTPRequest* request) {
            if (state == kCCHTTPRequestStateRunning) return;
            o.state = state;
            o.body = request->getResponseData().empty() ? "" : "x";
            o.done = true;
        },
        server.url("/manifest.json"), kCCHTTPRequestMethodGet);
    r->start();
    EXPECT_TRUE(pumpUntil([&] { return o.done; }, std::chrono::seconds(8)));
    HTTPRequest::cancelAll();
    pumpUntil([&] { return o.done; });
    EXPECT_EQ(o.state, kCCHTTPRequestStateCompleted);
}

TEST_F(TransferSettingsTest, TrickleBelowTheUsefulRateEndsAsStalled) {
    writeFile(web.file("slow.bin"), randomBytes(64 << 10));
    ASSERT_TRUE(server.addFault(R"({"path":"/slow.bin","rate":600})"));
    TransferSettingsScope stall({.stallSeconds = 2});
    const TransferOutcome o = transfer(server.url("/slow.bin"), kCCHTTPRequestMethodGet, true);
    EXPECT_EQ(o.state, kCCHTTPRequestStateFailed);
    EXPECT_EQ(o.error, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(o.message, "stalled: less than 1024 bytes per second for 2 s");
}

TEST_F(TransferSettingsTest, TimeHeldBackByTheCapIsNoStall) {
    // 800 B/s is below the useful rate, but only because the cap holds the transfer back.
    const std::string body = randomBytes(2500, 9);
    writeFile(web.file("small.bin"), body);
    TransferSettingsScope capped({.maxBytesPerSecond = 800, .stallSeconds = 1});
    const TransferOutcome o = transfer(server.url("/small.bin"), kCCHTTPRequestMethodGet, true);
    EXPECT_EQ(o.state, kCCHTTPRequestStateCompleted) << o.message;
    EXPECT_EQ(o.body, body);
}

TEST_F(TransferSettingsTest, ConfiguredProxyCarriesEveryKindOfTransfer) {
    TestProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    TransferSettingsScope through({.proxy = proxy.url()});

    EXPECT_EQ(transfer(server.url("/page.txt")).body, "hello page");
    EXPECT_EQ(transfer(server.url("/page.txt"), kCCHTTPRequestMethodGet, true).body, "hello page");
    EXPECT_EQ(transfer(server.url("/report"), kCCHTTPRequestMethodPost).body, "ok");

    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, server.url("/page.txt"));
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(server.requestCount("/page.txt"), 2);
}

TEST_F(TransferSettingsTest, HttpsGoesThroughTheProxysTunnel) {
    VELTRANO_LINUX_ONLY("the certificates are made with openssl");
    TempFolder certs;
    if (!makeCertificates(certs.path())) GTEST_SKIP() << "openssl is missing";
    DevServer tls;
    ASSERT_TRUE(
        tls.start({.root = web.path(), .cert = certs.file("server.pem"), .key = certs.file("server.key")}))
        << tls.error();
    ASSERT_TRUE(env.writeConfig(R"({"ca_file": ")" + certs.file("ca.pem") + R"("})"));
    ASSERT_TRUE(env.loadConfig());
    TestProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    TransferSettingsScope through({.proxy = proxy.url()});

    const TransferOutcome o = transfer(tls.url("/page.txt"));
    EXPECT_EQ(o.body, "hello page") << o.message;
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(tls.port()));
}

TEST_F(TransferSettingsTest, EmptyProxyMeansDirectWhateverTheSystemSays) {
    TestProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    // What the system would otherwise hand to libcurl on Linux.
    setEnv("http_proxy", proxy.url());
    TransferSettingsScope direct({.proxy = std::string()});
    const TransferOutcome o = transfer(server.url("/page.txt"));
    unsetEnv("http_proxy");
    EXPECT_EQ(o.body, "hello page");
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(TransferSettingsTest, FailingProxyIsATransportFailureThatNamesIt) {
    logToFile();
    const int closed = freeLoopbackPort();
    ASSERT_NE(closed, 0);
    const std::string nobody = "http://user:secret@127.0.0.1:" + std::to_string(closed);

    TransferSettingsScope unreachable({.proxy = nobody});
    const TransferOutcome o = transfer(server.url("/page.txt"), kCCHTTPRequestMethodGet, true);
    EXPECT_EQ(o.state, kCCHTTPRequestStateFailed);
    const std::string named = "http://127.0.0.1:" + std::to_string(closed);
    EXPECT_NE(o.message.find("(proxy " + named + ")"), std::string::npos) << o.message;
    const std::string log = env.readFile("t.log");
    EXPECT_NE(log.find("through the proxy " + named + " failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(server.requestCount("/page.txt"), 0);
}

}  // namespace
}  // namespace veltrano::test
