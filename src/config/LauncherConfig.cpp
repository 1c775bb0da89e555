/*
 * Reads launcher.cfg, a JSON object in the launcher's directory, into the one process-wide
 * LauncherConfig created on first use. Each member is read on its own, and a member of the wrong
 * type leaves its field as it was, so one bad value does not lose the rest. A missing file or a
 * text that is not a JSON object makes load return false before any field is touched. Fetch
 * addresses go through isHttpAddress, and their refusals are collected and logged only after the
 * log's path has been set from the same file.
 */
#include "config/LauncherConfig.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/Json.h"
#include "config/Log.h"
#include "platform/FileUtils.h"

namespace veltrano {

namespace {

using Value = rapidjson::Value;

// A member of another JSON type than expected counts as absent.
void readText(const Value& root, const char* key, std::string* field) {
    // The length comes from the value, so a text with embedded zero bytes is kept whole.
    auto it = root.FindMember(key);
    if (it != root.MemberEnd() && it->value.IsString())
        field->assign(it->value.GetString(), it->value.GetStringLength());
}

// An address the launcher fetches from: anything else (a bare file name, another scheme) would be
// taken by the transfer library for a host name or a local resource.
void readAddress(const Value& root, const char* key, std::string* field, std::vector<std::string>* refused) {
    std::string value;
    readText(root, key, &value);
    // An absent or non-text member also arrives here as empty and is accepted, emptying the field;
    // only a non-empty text that is not an http(s) address keeps the old value and is reported.
    if (value.empty() || isHttpAddress(value)) {
        *field = value;
        return;
    }
    refused->push_back(std::string("launcher.cfg: \"") + key +
                       "\" is not an absolute http:// or https:// address; it is ignored");
}

void readNumber(const Value& root, const char* key, int* field) {
    auto it = root.FindMember(key);
    // IsInt holds only for whole numbers that fit an int, so 1.5 or 3000000000 count as absent.
    if (it != root.MemberEnd() && it->value.IsInt()) *field = it->value.GetInt();
}

}  // namespace

bool isHttpAddress(const std::string& text) {
    size_t rest = 0;
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = std::strlen(scheme);
        if (text.size() >= n && std::equal(scheme, scheme + n, text.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            }))
            rest = n;
    }
    // A host must follow the scheme.
    if (rest == 0 || rest == text.size() || std::strchr("/?#", text[rest]) != nullptr) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

LauncherConfig* LauncherConfig::instance() {
    static LauncherConfig* shared = new LauncherConfig();
    return shared;
}

void LauncherConfig::reset() {
    *this = LauncherConfig();
}

bool LauncherConfig::load() {
    FileUtils* files = FileUtils::instance();
    // Without FileUtils or without the file nothing is read, and every field keeps its value.
    if (!files) return false;
    const std::string dir = files->launcherDirectory();
    const std::string path = dir + "/launcher.cfg";
    if (!files->fileExists(path)) return false;

    const std::string text = files->readText(path);
    rapidjson::Document doc;
    if (!parseJson(text, &doc) || !doc.IsObject()) return false;

    // Refusals are held here because the log's path is only set further down.
    std::vector<std::string> refused;
    readAddress(doc, "game_url", &game_url_, &refused);
    readAddress(doc, "game_src_url", &game_src_url_, &refused);
    readAddress(doc, "ver_url", &ver_url_, &refused);
    readAddress(doc, "ver_src_url", &ver_src_url_, &refused);
    readText(doc, "game_dir", &game_dir_);
    readText(doc, "game_exe_name", &game_exe_name_);
    readText(doc, "launcher_name", &launcher_name_);
    readText(doc, "launcher_icon", &launcher_icon_);
    readText(doc, "report_url", &report_url_);
    readText(doc, "app_id", &app_id_);
    readText(doc, "main_channel", &main_channel_);
    readText(doc, "app_name", &app_name_);
    readText(doc, "font", &font_);
    readNumber(doc, "win_width", &win_width_);
    readNumber(doc, "win_height", &win_height_);
    readNumber(doc, "process_bg_height", &process_bg_height_);
    readNumber(doc, "process_bg_width", &process_bg_width_);
    readNumber(doc, "process_height", &process_height_);
    readNumber(doc, "process_width", &process_width_);
    readNumber(doc, "download_text_x", &download_text_x_);
    readNumber(doc, "download_text_y", &download_text_y_);
    readNumber(doc, "process_x", &process_x_);
    readNumber(doc, "process_y", &process_y_);
    readNumber(doc, "web_x", &web_x_);
    readNumber(doc, "web_y", &web_y_);
    readNumber(doc, "close_btn_x", &close_btn_x_);
    readNumber(doc, "close_btn_y", &close_btn_y_);
    readNumber(doc, "close_btn_width", &close_btn_width_);
    readNumber(doc, "close_btn_height", &close_btn_height_);
    readNumber(doc, "web_size_width", &web_size_width_);
    readNumber(doc, "web_size_height", &web_size_height_);
    readNumber(doc, "font_color_r", &font_color_r_);
    readNumber(doc, "font_color_g", &font_color_g_);
    readNumber(doc, "font_color_b", &font_color_b_);
    readNumber(doc, "font_size", &font_size_);
    readText(doc, "web_url", &web_url_);

    // The default name applies unless log_name is a text, which is joined to the directory as it
    // stands.
    logPath_ = dir + "/Veltrano.log";
    auto logName = doc.FindMember("log_name");
    if (logName != doc.MemberEnd() && logName->value.IsString())
        logPath_ = dir + "/" + std::string(logName->value.GetString(), logName->value.GetStringLength());

    auto list = doc.FindMember("downlaod_text");
    // Only text items are kept, appended in order; items of other types are skipped.
    if (list != doc.MemberEnd() && list->value.IsArray()) {
        for (const auto& item : list->value.GetArray()) {
            if (item.IsString()) downlaod_text_.emplace_back(item.GetString(), item.GetStringLength());
        }
    }

    readText(doc, "error_text", &error_text_);
    readText(doc, "process_data_type", &process_data_type_);
    readText(doc, "process_data_msg", &process_data_msg_);
    readText(doc, "parent_name", &parent_name_);

    readText(doc, "ca_file", &ca_file_);
    auto verify = doc.FindMember("tls_verify");
    if (verify != doc.MemberEnd() && verify->value.IsBool()) tls_verify_ = verify->value.GetBool();
    // Logged whenever the resulting flag is off, whether the file set it or the field already held
    // that value.
    if (!tls_verify_) writeLog("tls_verify is off: server certificates are not checked");
    readNumber(doc, "max_download_speed", &max_download_speed_);
    // A negative cap becomes 0, which means no cap; e.g. -5 is logged and cleared.
    if (max_download_speed_ < 0) {
        writeLog("max_download_speed %d is negative; the download is not capped", max_download_speed_);
        max_download_speed_ = 0;
    }
    auto proxy = doc.FindMember("proxy");
    // An absent or non-text proxy leaves proxy_ as it was; an empty text is stored as present and
    // empty, which applyTransferSettings reports as direct connections.
    if (proxy != doc.MemberEnd() && proxy->value.IsString())
        proxy_.emplace(proxy->value.GetString(), proxy->value.GetStringLength());
    // Present in any form, it demands signed releases: a key that cannot be read must not turn the
    // checks off.
    auto keys = doc.FindMember("update_public_key");
    // Example: "update_public_key": 5 demands signatures yet adds no key; in an array only the
    // text items are added.
    if (keys != doc.MemberEnd()) {
        requires_signature_ = true;
        auto take = [this](const Value& v) {
            if (v.IsString()) update_public_keys_.emplace_back(v.GetString(), v.GetStringLength());
        };
        if (keys->value.IsArray()) {
            for (const auto& item : keys->value.GetArray()) take(item);
        } else {
            take(keys->value);
        }
    }
    // Only now, with the log's path known.
    for (const std::string& line : refused) writeLog("%s", line.c_str());
    return true;
}

}  // namespace veltrano
