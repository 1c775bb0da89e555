/*
 * Keeps the launch values in one process-wide LaunchParams, created on first use and never
 * destroyed. It turns the page's login message into a handler call, builds the web page's address
 * from the stored values and sends the closing notice to the portal window. onLogin reads uid and
 * callback_info the same way loginMessageProblem checks them, so a message that passes the check
 * yields both.
 */
#include "app/LaunchParams.h"

#include "config/Json.h"
#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "platform/WindowMessage.h"
#include "util/Encoding.h"

namespace veltrano {

LaunchParams* LaunchParams::instance() {
    static LaunchParams* shared = new LaunchParams();
    return shared;
}

std::string loginMessageProblem(const std::string& message) {
    rapidjson::Document doc;
    // The checks run in order and the first failing one names the problem; e.g. {"uid":"7"} fails
    // at the integer test.
    if (!parseJson(message, &doc)) return "it is not JSON";
    if (!doc.IsObject()) return "it is not a JSON object";
    auto uid = doc.FindMember("uid");
    if (uid == doc.MemberEnd()) return "it has no \"uid\"";
    if (!uid->value.IsInt64()) return "its \"uid\" is not a 64-bit integer";
    auto cb = doc.FindMember("callback_info");
    if (cb != doc.MemberEnd() && !cb->value.IsString()) return "its \"callback_info\" is not a text";
    return {};
}

void LaunchParams::onLogin(const std::string& message) {
    if (handlingLogin_) {
        writeLog("AppLogin ignored: the game start of an earlier login is under way");
        return;
    }
    loginMessage_ = message;
    if (!loginHandler_) return;

    const std::string gameToken = base64Encode(message);
    // uid stays "0" and callbackInfo stays empty when the text is not a JSON object or a member
    // has the wrong type; the handler is still called.
    std::string uid = "0";
    std::string callbackInfo;

    rapidjson::Document doc;
    if (parseJson(message, &doc) && doc.IsObject()) {
        auto u = doc.FindMember("uid");
        if (u != doc.MemberEnd() && u->value.IsInt64()) uid = std::to_string(u->value.GetInt64());
        auto cb = doc.FindMember("callback_info");
        if (cb != doc.MemberEnd() && cb->value.IsString())
            callbackInfo.assign(cb->value.GetString(), cb->value.GetStringLength());
    }
    // A copy, so a handler that replaces itself does not destroy the callable it runs in.
    LoginHandler handler = loginHandler_;
    // The flag is set only around the call, so a login that arrives from inside the handler is
    // turned away by the check at the top.
    handlingLogin_ = true;
    handler(uid, gameToken, callbackInfo);
    handlingLogin_ = false;
}

std::string LaunchParams::buildWebUrl() const {
    std::string url = LauncherConfig::instance()->web_url();
    url += '?';
    // Example: with only token "t" and fileparam "f" set, the result is
    // web_url?token=t&fileparam=f; with every value empty it ends in "?".
    bool first = true;
    const std::pair<const char*, const std::string*> params[] = {{"token=", &token_},
                                                                 {"source=", &source_},
                                                                 {"serverid=", &serverid_},
                                                                 {"fcext=", &fcext_},
                                                                 {"fileparam=", &fileparam_}};
    for (const auto& [key, value] : params) {
        if (value->empty()) continue;
        if (!first) url += '&';
        url += key;
        url += *value;
        first = false;
    }
    return url;
}

std::string LaunchParams::closingNoticeRecord() {
    // Every byte not set below stays zero; each i32 is little-endian, at offsets 0 and 524.
    std::string record(kClosingNoticeSize, '\0');
    record[0] = 1;    // i32 1
    record[4] = '1';  // UTF-16LE "1", then zeros
    record[524] = 1;  // i32 1
    return record;
}

bool LaunchParams::notifyParentClosing() const {
    if (parentWindow_ == 0) return false;
    const std::string record = closingNoticeRecord();
    // The whole record is sent, with the sender window id stored earlier, which is 0 when it was
    // never set.
    return sendCopyData(parentWindow_, senderWindow_, 1, record.data(), static_cast<uint32_t>(record.size()));
}

}  // namespace veltrano
