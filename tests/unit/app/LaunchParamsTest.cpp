/*
 * Checks the process-wide LaunchParams singleton. It covers how a login message from the page is
 * split into uid, token and callback info and handed to the login handler, and how a login nested
 * in another is dropped. It also covers the query added to the web address, how the portal's
 * download cap merges with the config file, and the closing notice sent to the parent window. The
 * singleton outlives each test, so the fixture resets it before and after every test and installs
 * a handler that records each login. loginMessageProblem is checked without the fixture.
 */
#include "app/LaunchParams.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "app/CVeltranoApp.h"
#include "net/HTTPRequest.h"
#include "platform/WindowMessage.h"
#include "support/TestEnv.h"
#include "util/Encoding.h"

namespace veltrano {
namespace {

struct Login {
    std::string uid, token, callbackInfo;
};

class LaunchParamsTest : public test::VeltranoTest {
protected:
    void SetUp() override {
        // The reset comes before the handler is set, so nothing left by an earlier test survives.
        params().reset();
        params().setLoginHandler(
            [this](const std::string& uid, const std::string& token, const std::string& cb) {
                logins.push_back({uid, token, cb});
            });
    }
    void TearDown() override { params().reset(); }
    static LaunchParams& params() { return *LaunchParams::instance(); }

    // Expects exactly one handler call per message. If there is none it returns an empty Login, so
    // the checks that follow fail instead of crashing.
    Login loginWith(const std::string& message) {
        logins.clear();
        params().onLogin(message);
        EXPECT_EQ(logins.size(), 1u) << message;
        return logins.empty() ? Login{} : logins.back();
    }

    std::vector<Login> logins;
};

TEST_F(LaunchParamsTest, LoginHandsOverUidTokenAndCallbackInfo) {
    const std::string message = R"({"uid":12345,"callback_info":"abc"})";
    const Login l = loginWith(message);
    EXPECT_EQ(l.uid, "12345");
    // The token is the base64 of the whole message text, as the base64Encode(deep) check below
    // confirms, not of one field.
    EXPECT_EQ(l.token, "eyJ1aWQiOjEyMzQ1LCJjYWxsYmFja19pbmZvIjoiYWJjIn0=");
    EXPECT_EQ(l.callbackInfo, "abc");
    EXPECT_EQ(params().loginMessage(), message);
}

TEST_F(LaunchParamsTest, UidMustBeASixtyFourBitInteger) {
    // Only a JSON integer within the signed 64-bit range is taken. A quoted number, a fraction, a
    // boolean, null or an out-of-range value gives "0", while the token still encodes the message.
    EXPECT_EQ(loginWith(R"({"uid":"12345"})").uid, "0");
    EXPECT_EQ(loginWith(R"({"uid":"12345"})").token, "eyJ1aWQiOiIxMjM0NSJ9");
    EXPECT_EQ(loginWith(R"({"uid":-7})").uid, "-7");
    EXPECT_EQ(loginWith(R"({"uid":1.5})").uid, "0");
    EXPECT_EQ(loginWith(R"({"uid":0})").uid, "0");
    EXPECT_EQ(loginWith(R"({"uid":9223372036854775807})").uid, "9223372036854775807");
    EXPECT_EQ(loginWith(R"({"uid":-9223372036854775808})").uid, "-9223372036854775808");
    // One above INT64_MAX, so it is refused.
    EXPECT_EQ(loginWith(R"({"uid":9223372036854775808})").uid, "0");
    EXPECT_EQ(loginWith(R"({"uid":123456789012345678901234567890})").uid, "0");
    // A callback_info that is not text gives an empty string.
    EXPECT_EQ(loginWith(R"({"uid":null,"callback_info":7})").callbackInfo, "");
    EXPECT_EQ(loginWith(R"({"uid":true})").uid, "0");
}

TEST_F(LaunchParamsTest, NonJsonStillReachesTheHandler) {
    // Any message reaches the handler. If it is not a JSON object, uid is "0" and callback info is
    // empty, but the token still encodes it; an empty message gives an empty token.
    Login l = loginWith("hello");
    EXPECT_EQ(l.uid, "0");
    EXPECT_EQ(l.token, "aGVsbG8=");
    EXPECT_EQ(l.callbackInfo, "");
    l = loginWith(R"([{"uid":5,"callback_info":"x"}])");
    EXPECT_EQ(l.uid, "0");
    EXPECT_EQ(l.callbackInfo, "");
    l = loginWith("");
    EXPECT_EQ(l.uid, "0");
    EXPECT_EQ(l.token, "");
    l = loginWith(R"({"uid":5,"callback_info":"x")");
    EXPECT_EQ(l.uid, "0") << "a truncated object is not JSON";
    // Deep nesting is just another message that is not an object.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // 200000 levels must be handled without exhausting the stack.
    l = loginWith(deep);
    EXPECT_EQ(l.uid, "0");
    EXPECT_EQ(l.token, base64Encode(deep));
}

TEST(LoginMessageProblem, SaysWhatAMessageLacks) {
    // An empty result means the message is fine; each row below pairs a message with the exact
    // explanation returned.
    for (const char* fine :
         {R"({"uid":12345,"callback_info":"cb"})", R"({"uid":-7})", R"({"uid":0,"x":[1]})"})
        EXPECT_EQ(loginMessageProblem(fine), "") << fine;
    const std::pair<const char*, const char*> rows[] = {
        {"", "it is not JSON"},
        {R"({"uid":5,"callback_info":"x")", "it is not JSON"},
        {R"([{"uid":5}])", "it is not a JSON object"},
        {R"({"callback_info":"x"})", "it has no \"uid\""},
        {R"({"uid":"12345"})", "its \"uid\" is not a 64-bit integer"},
        {R"({"uid":9223372036854775808})", "its \"uid\" is not a 64-bit integer"},
        {R"({"uid":1,"callback_info":7})", "its \"callback_info\" is not a text"},
    };
    for (const auto& [message, problem] : rows) EXPECT_EQ(loginMessageProblem(message), problem) << message;
}

TEST_F(LaunchParamsTest, WithoutHandlerTheLoginIsOnlyStored) {
    params().setLoginHandler(nullptr);
    // With no handler the message is only stored.
    params().onLogin(R"({"uid":1})");
    EXPECT_EQ(params().loginMessage(), R"({"uid":1})");
    params().setLoginHandler([this](const std::string& uid, const std::string&, const std::string&) {
        logins.push_back({uid, "", ""});
    });
    EXPECT_TRUE(logins.empty()) << "nothing is queued for a later handler";
    params().onLogin(R"({"uid":2})");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].uid, "2");
}

TEST_F(LaunchParamsTest, ALoginDuringTheStartOfAnotherIsIgnored) {
    // The handler's pauses run the main loop, where the page may log in again.
    int calls = 0;
    // The inner login for uid 2 is dropped, not queued: the handler runs once and the stored
    // message stays the first one.
    params().setLoginHandler([&](const std::string& uid, const std::string&, const std::string&) {
        ++calls;
        if (uid == "1") params().onLogin(R"({"uid":2})");
    });
    params().onLogin(R"({"uid":1})");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(params().loginMessage(), R"({"uid":1})");
    // Once the start has ended, a login is taken again.
    params().onLogin(R"({"uid":3})");
    EXPECT_EQ(calls, 2);
}

TEST_F(LaunchParamsTest, DownloadCompleteFlag) {
    EXPECT_FALSE(params().isDownloadComplete());
    params().setDownloadComplete(true);
    EXPECT_TRUE(params().isDownloadComplete());
}

TEST_F(LaunchParamsTest, WebUrlQuery) {
    ASSERT_TRUE(env.writeConfig(R"({"web_url": "http://portal/login?x=1"})"));
    ASSERT_TRUE(env.loadConfig());
    const std::string base = "http://portal/login?x=1";
    // The configured address already has a query. buildWebUrl still appends "?", followed by only
    // the non-empty parameters, here none.
    EXPECT_EQ(params().buildWebUrl(), base + "?");

    params().setFileparam("P");
    EXPECT_EQ(params().buildWebUrl(), base + "?fileparam=P");
    params().setServerid("V");
    EXPECT_EQ(params().buildWebUrl(), base + "?serverid=V&fileparam=P");
    params().setServerid("");
    params().setFcext("F");
    EXPECT_EQ(params().buildWebUrl(), base + "?fcext=F&fileparam=P");

    params().setToken("T");
    params().setSource("S");
    params().setServerid("V");
    // Fixed order: token, source, serverid, fcext, fileparam; empty values are left out, as the
    // serverid cleared above showed.
    EXPECT_EQ(params().buildWebUrl(), base + "?token=T&source=S&serverid=V&fcext=F&fileparam=P");

    params().reset();
    // reset has cleared the earlier parameters, so only the token remains.
    params().setToken("a&b=c d");
    EXPECT_EQ(params().buildWebUrl(), base + "?token=a&b=c d") << "values are not escaped";
}

TEST_F(LaunchParamsTest, PortalDownloadCapWinsOverTheFile) {
    // The transfer settings are static and shared by the process, so they are restored at the end.
    const TransferSettings saved = HTTPRequest::transferSettings();
    ASSERT_TRUE(env.writeConfig(R"({"max_download_speed": 100, "proxy": "http://127.0.0.1:3128"})"));
    ASSERT_TRUE(env.loadConfig());
    const struct {
        std::optional<int64_t> portal;
        uint64_t bytesPerSecond;
    } rows[] = {{std::nullopt, 100 * 1024}, {2048, 2048 * 1024}, {0, 0}};
    for (const auto& row : rows) {
        params().setMaxDownloadSpeed(row.portal);
        applyTransferSettings();
        EXPECT_EQ(HTTPRequest::transferSettings().maxBytesPerSecond, row.bytesPerSecond);
        // The file's proxy is kept whatever the portal cap is.
        EXPECT_EQ(HTTPRequest::transferSettings().proxy, "http://127.0.0.1:3128");
    }
    HTTPRequest::setTransferSettings(saved);
}

TEST_F(LaunchParamsTest, ClosingNoticeReachesTheParentWindow) {
    std::mt19937_64 rng(std::random_device{}());
    // A random id in 1..2^62 makes a clash with another receiver unlikely; the +1 keeps it from
    // being zero.
    WindowMessageReceiver portal(static_cast<int64_t>(rng() >> 2) + 1);
    ASSERT_TRUE(portal.isOpen());
    params().setParentWindow(portal.windowId());
    params().setSenderWindow(4242);
    ASSERT_TRUE(params().notifyParentClosing());

    auto msg = portal.wait(2000);
    ASSERT_TRUE(msg);
    // A copy-data message whose word parameter is the sender window. Its 528-byte payload is zero
    // except for three bytes, and it is compared byte for byte.
    EXPECT_EQ(msg->message, kWmCopyData);
    EXPECT_EQ(msg->wordParam, 4242);
    EXPECT_EQ(msg->dwData, 1u);
    ASSERT_EQ(msg->data.size(), 528u);
    std::string want(528, '\0');
    want[0] = 1;
    want[4] = '1';
    want[524] = 1;
    EXPECT_EQ(msg->data, want);
    EXPECT_FALSE(portal.wait(20)) << "one notice, no retry";
}

TEST_F(LaunchParamsTest, NoNoticeWithoutParentWindow) {
    WindowMessageReceiver nullWindow(0);
    params().setSenderWindow(1);
    // After reset no parent window is set, so nothing is sent. A receiver on id 0 may fail to
    // open; if it opens, it must get nothing.
    EXPECT_FALSE(params().notifyParentClosing());
    if (nullWindow.isOpen()) {
        EXPECT_FALSE(nullWindow.wait(50));
    }

    std::mt19937_64 rng(std::random_device{}());
    params().setParentWindow(static_cast<int64_t>(rng() >> 2) + 1);
    // A random id with no receiver behind it only makes the call return false.
    EXPECT_FALSE(params().notifyParentClosing()) << "a portal that is gone is not an error beyond the result";
}

}  // namespace
}  // namespace veltrano
