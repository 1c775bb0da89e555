// veltrano-devserver: serves a folder on loopback for tests and demos. Static files with byte
// ranges, a collector for form posts, and faults that a test switches on while the server runs.
// See docs/devserver.md.

#include <fcntl.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Spawner.h"

namespace {

// A fault rule is matched on path and on a prefix of the Range header, and changes how the answer
// is sent. Fields left at their defaults change nothing.
struct Rule {
    std::string path;   // empty: every path
    std::string range;  // prefix of the Range header value; empty: any request
    long times = -1;    // matching requests left; -1: unlimited
    // How long to hold the answer before sending it; a DELETE of /__faults ends the hold early.
    long delayMs = 0;
    long rate = 0;         // body bytes per second; 0: unthrottled
    // Counted from the start of the whole body, multipart part headers included; -1 turns it off.
    long resetAfter = -1;  // close the connection after this many body bytes
    // Nonzero answers with this status and a short text, or, when redirect is set, uses this
    // status in place of 301.
    int status = 0;
    std::string redirect;
    // When true, the Range header is not parsed, so the whole file is sent with 200.
    bool ignoreRange = false;
    bool multirange = true;  // false: a request for several ranges gets the whole file
    long shortBy = 0;        // send this many bytes less, with a Content-Length that matches
};

struct Options {
    std::string root = ".";
    std::string host = "127.0.0.1";
    int port = 0;
    std::string reportsFile;
    std::string cert, key;
    std::string faults;
    bool verbose = false;
};

// Guards all the g_ globals below, and is the mutex the delay wait sleeps on.
std::mutex g_mutex;
// Notified on each clearing of the faults so that held answers wake.
std::condition_variable g_faultsCleared;
// A counter rather than a flag: each waiter compares it against the value it saw, so every
// clearing releases every answer held at that moment.
uint64_t g_clearings = 0;  // guarded by g_mutex
std::vector<Rule> g_rules;
std::vector<std::string> g_requests;     // JSON lines
std::vector<std::string> g_reports;      // JSON lines
// Reset together with g_requests by DELETE /__requests.
std::map<std::string, uint64_t> g_sent;  // body bytes handed to the network, by path
FILE* g_reportsFile = nullptr;
// Set only while the server listens, so the signal handler has something to stop.
httplib::Server* g_server = nullptr;

// Writes one JSON object from the string pairs in their given order, plus a nested "fields" object
// when fields is non-null. Values are passed with their lengths, so embedded NULs are kept.
std::string jsonLine(const std::vector<std::pair<std::string, std::string>>& strings,
                     const std::map<std::string, std::string>* fields) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [name, value] : strings) {
        writer.Key(name.c_str());
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    if (fields) {
        writer.Key("fields");
        writer.StartObject();
        for (const auto& [name, value] : *fields) {
            writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
            writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        }
        writer.EndObject();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Returns -1 for a non-hex character, which makes formDecode keep a malformed escape as it is.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form text: "+" becomes a space and %XX becomes one byte. "%zz" and a trailing "a%2" are
// kept literally, because both hex digits must exist and be valid.
std::string formDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits the body on "&", skipping empty pairs. A pair without "=" gets an empty value, and a
// repeated name keeps its last value, so "a=1&&b&a=2" gives a=2 and b="".
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    // The loop runs while pos is at most the size, so the last pair is read even without a
    // trailing "&"; pos past the end stops it.
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string::npos) amp = body.size();
        std::string pair = body.substr(pos, amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            if (eq == std::string::npos)
                fields[formDecode(pair)] = "";
            else
                fields[formDecode(pair.substr(0, eq))] = formDecode(pair.substr(eq + 1));
        }
        pos = amp + 1;
    }
    return fields;
}

// Fills rule from one JSON object. An unknown name or a value of the wrong type fails with the
// name in the error; addRules then drops the half-filled rule.
bool readRule(const rapidjson::Value& v, Rule* rule, std::string* error) {
    if (!v.IsObject()) {
        *error = "a fault rule must be a JSON object";
        return false;
    }
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        std::string name = it->name.GetString();
        const rapidjson::Value& value = it->value;
        // Integer fields must be JSON integers that fit int64; 1.5 or "10" fails.
        auto number = [&](long* out) {
            if (!value.IsInt64()) return false;
            *out = static_cast<long>(value.GetInt64());
            return true;
        };
        bool ok = true;
        if (name == "path" && value.IsString())
            rule->path = value.GetString();
        else if (name == "range" && value.IsString())
            rule->range = value.GetString();
        else if (name == "redirect" && value.IsString())
            rule->redirect = value.GetString();
        else if (name == "ignore_range" && value.IsBool())
            rule->ignoreRange = value.GetBool();
        else if (name == "multirange" && value.IsBool())
            rule->multirange = value.GetBool();
        else if (name == "status" && value.IsInt())
            rule->status = value.GetInt();
        else if (name == "times")
            ok = number(&rule->times);
        else if (name == "delay_ms")
            ok = number(&rule->delayMs);
        else if (name == "rate")
            ok = number(&rule->rate);
        else if (name == "reset_after")
            ok = number(&rule->resetAfter);
        else if (name == "short_by")
            ok = number(&rule->shortBy);
        else
            ok = false;
        if (!ok) {
            *error = "bad fault field \"" + name + "\"";
            return false;
        }
    }
    return true;
}

// Accepts one rule object or an array of them; all or nothing.
bool addRules(const std::string& json, std::string* error) {
    // Rules go into a local vector and are appended under the lock only after every element has
    // been read, so one bad element adds none.
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    if (doc.HasParseError()) {
        *error = "fault rules are not valid JSON";
        return false;
    }
    std::vector<Rule> rules;
    if (doc.IsArray()) {
        for (const auto& v : doc.GetArray()) {
            Rule r;
            if (!readRule(v, &r, error)) return false;
            rules.push_back(r);
        }
    } else {
        Rule r;
        if (!readRule(doc, &r, error)) return false;
        rules.push_back(r);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rules.insert(g_rules.end(), rules.begin(), rules.end());
    return true;
}

// Takes the first live rule matching the request and uses up one of its times.
std::optional<Rule> takeRule(const std::string& path, const std::string& range) {
    // Rules are tried in the order added. A rule at zero times stays in the list but no longer
    // matches, and -1 is never counted down. A rule with an empty range matches any header,
    // including none.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Rule& r : g_rules) {
        if (r.times == 0) continue;
        if (!r.path.empty() && r.path != path) continue;
        // Prefix match: a rule range of "bytes=0-" matches a header of "bytes=0-99".
        if (!r.range.empty() && range.compare(0, r.range.size(), r.range) != 0) continue;
        if (r.times > 0) --r.times;
        // A copy is returned so the caller can use it outside the lock.
        return r;
    }
    return std::nullopt;
}

// Each answered request becomes a JSON line with method, path, raw Range value and status, which
// /__requests returns.
void recordRequest(const httplib::Request& req, const std::string& range, int status) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("method");
    writer.String(req.method.c_str());
    writer.Key("path");
    writer.String(req.path.data(), static_cast<rapidjson::SizeType>(req.path.size()));
    writer.Key("range");
    writer.String(range.data(), static_cast<rapidjson::SizeType>(range.size()));
    writer.Key("status");
    writer.Int(status);
    writer.EndObject();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_requests.emplace_back(buffer.GetString(), buffer.GetSize());
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The extension is looked up case-sensitively. "/a.b/file" has its last dot before a slash, so it
// has no extension and gets application/octet-stream.
std::string contentType(const std::string& path) {
    static const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                             {".htm", "text/html; charset=utf-8"},
                                                             {".js", "text/javascript"},
                                                             {".css", "text/css"},
                                                             {".json", "application/json"},
                                                             {".txt", "text/plain; charset=utf-8"},
                                                             {".png", "image/png"},
                                                             {".zip", "application/zip"}};
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        auto it = types.find(path.substr(dot));
        if (it != types.end()) return it->second;
    }
    return "application/octet-stream";
}

// Accepts only paths that start with "/" and have no segment that is exactly "..". "/a/../b" is
// refused because the segment from the second "/" up to the next one compares equal to "/..",
// while "/a/..b" passes; a NUL anywhere is refused as well.
bool safePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        if (path.compare(pos, next - pos, "/..") == 0) return false;
        pos = next;
    }
    return path.find('\0') == std::string::npos;
}

// Inclusive positions: first 0 and last 99 are 100 bytes.
struct ByteSpan {
    uint64_t first = 0, last = 0;
};

// A Range header against a file of size bytes, read as common servers read it: a header this
// server does not understand is ignored (None: the whole file), ranges starting past the end are
// dropped, and nothing left is Unsatisfiable. Several ranges that add up to more than the file
// (overlaps, mostly) are answered with the whole file, which is cheaper than repeating bytes.
enum class RangeResult { None, Ok, Unsatisfiable };
RangeResult parseRanges(const std::string& header, uint64_t size, std::vector<ByteSpan>* spans) {
    spans->clear();
    // Only the "bytes=" unit is understood; any other header counts as None.
    if (header.compare(0, 6, "bytes=") != 0) return RangeResult::None;
    // Fewer than 20 digits keeps stoull inside uint64; nineteen nines still fit.
    auto digits = [](const std::string& s) {
        return !s.empty() && s.size() < 20 && std::all_of(s.begin(), s.end(), ::isdigit);
    };
    uint64_t total = 0;
    size_t pos = 6;
    // Running up to and including the size lets the element after the last comma be read. In
    // "bytes=0-1," that element is empty and is skipped.
    while (pos <= header.size()) {
        size_t comma = header.find(',', pos);
        if (comma == std::string::npos) comma = header.size();
        size_t from = header.find_first_not_of(" \t", pos);
        // Blanks around each element are trimmed; an empty element leaves from at or past the
        // comma and is skipped.
        size_t to = header.find_last_not_of(" \t", comma - 1);
        pos = comma + 1;
        if (from == std::string::npos || from >= comma || to < from) continue;  // empty list element
        std::string piece = header.substr(from, to - from + 1);
        size_t dash = piece.find('-');
        if (dash == std::string::npos) return RangeResult::None;
        std::string a = piece.substr(0, dash), b = piece.substr(dash + 1);
        ByteSpan span;
        // The suffix form "-n" means the last n bytes: "-500" of a 1000-byte file is 500-999. An n
        // at or over the size gives the whole file, and n of zero or an empty file adds nothing.
        if (a.empty()) {
            if (!digits(b)) return RangeResult::None;
            uint64_t n = std::stoull(b);
            if (n == 0 || size == 0) continue;
            span.first = n >= size ? 0 : size - n;
            span.last = size - 1;
        } else {
            if (!digits(a) || (!b.empty() && !digits(b))) return RangeResult::None;
            span.first = std::stoull(a);
            // The open-ended form "a-" runs to the last byte.
            span.last = b.empty() ? (size == 0 ? 0 : size - 1) : std::stoull(b);
            // A reversed range such as "5-3" makes the whole header unsatisfiable rather than
            // ignored.
            if (span.last < span.first) return RangeResult::Unsatisfiable;
            // A range starting at or past the end is dropped, so "bytes=2000-" of 1000 bytes ends
            // as Unsatisfiable.
            if (span.first >= size) continue;
            if (span.last >= size) span.last = size - 1;
        }
        spans->push_back(span);
        total += span.last - span.first + 1;
    }
    if (spans->empty()) return RangeResult::Unsatisfiable;
    // "0-599,500-999" of 1000 bytes totals 1100, so the whole file is sent with 200 instead.
    if (spans->size() > 1 && total > size) {
        spans->clear();
        return RangeResult::None;
    }
    return RangeResult::Ok;
}

// A piece of an answer's body: text of the server's own, or bytes of the file.
struct BodyPiece {
    // Each piece starts where the one before it ends; the send callback's binary search relies on
    // this.
    uint64_t start = 0;  // offset in the body
    std::string text;
    // A piece with empty text is read from the file, so the file fields matter only then.
    uint64_t fileOffset = 0, fileLength = 0;  // used when text is empty
    uint64_t length() const { return text.empty() ? fileLength : text.size(); }
};

BodyPiece filePiece(uint64_t offset, uint64_t length) {
    BodyPiece piece;
    piece.fileOffset = offset;
    piece.fileLength = length;
    return piece;
}

// A random boundary of 16 hex digits after a fixed prefix. The static lock serialises use of the
// shared generator across the pool's threads.
std::string newBoundary() {
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
    return std::string("vdsb") + text;
}

// multipart/byteranges: each part with its type and range, the closing delimiter last.
std::vector<BodyPiece> multipartBody(const std::vector<ByteSpan>& spans, uint64_t size,
                                     const std::string& type, const std::string& boundary) {
    std::vector<BodyPiece> pieces;
    uint64_t at = 0;
    auto add = [&](BodyPiece piece) {
        piece.start = at;
        at += piece.length();
        pieces.push_back(std::move(piece));
    };
    for (size_t i = 0; i < spans.size(); ++i) {
        // For 0-99 of a 1000-byte .txt file the first head reads "--" plus the boundary, then
        // "Content-Type: text/plain; charset=utf-8" and "Content-Range: bytes 0-99/1000", then an
        // empty line.
        BodyPiece head;
        head.text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + type +
                    "\r\nContent-Range: bytes " + std::to_string(spans[i].first) + "-" +
                    std::to_string(spans[i].last) + "/" + std::to_string(size) + "\r\n\r\n";
        add(std::move(head));
        add(filePiece(spans[i].first, spans[i].last - spans[i].first + 1));
    }
    BodyPiece tail;
    tail.text = "\r\n--" + boundary + "--\r\n";
    add(std::move(tail));
    return pieces;
}

// A test holds an answer with a long delay and lets it go by clearing the faults.
void delay(long ms) {
    if (ms <= 0) return;
    std::unique_lock<std::mutex> lock(g_mutex);
    // The wait ends at the timeout or at any clearing after this point. Comparing with the count
    // seen here keeps an earlier clearing from releasing this hold.
    const uint64_t seen = g_clearings;
    g_faultsCleared.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_clearings != seen; });
}

// Takes a rule and waits out its delay, then answers with a redirect or a status fault, or else
// finds the file. It then reads ranges and streams the body with any throttling, shortening or
// reset the rule asks for.
void serveFile(const Options& opts, const httplib::Request& req, httplib::Response& res) {
    // Ranges are answered here, so that faults can bend them.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string range = req.get_header_value("Range");
    // The rule's time is used up before the delay, so two requests held at once take two times.
    std::optional<Rule> rule = takeRule(req.path, range);
    if (rule) delay(rule->delayMs);

    if (rule && !rule->redirect.empty()) {
        int status = rule->status ? rule->status : 301;
        res.status = status;
        res.set_header("Location", rule->redirect);
        res.set_content("moved\n", "text/plain");
        recordRequest(req, range, status);
        return;
    }
    if (rule && rule->status) {
        res.status = rule->status;
        res.set_content("fault " + std::to_string(rule->status) + "\n", "text/plain");
        recordRequest(req, range, rule->status);
        return;
    }

    // A path refused by safePath is swapped for a fixed name under root, and then goes through the
    // same lookup as any other path.
    std::string file = opts.root + (safePath(req.path) ? req.path : std::string("/\x01invalid"));
    struct stat st {};
    // A directory is answered with its index.html; the slash check avoids a doubled separator.
    if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        file += (file.back() == '/' ? "" : "/") + std::string("index.html");
    }
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Checking fstat on the opened descriptor tests the file actually opened, so a directory
    // without index.html, or anything not a regular file, gets 404.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        recordRequest(req, range, 404);
        return;
    }
    // Shared ownership keeps the descriptor open as long as the content provider holds a copy; the
    // last copy closes it.
    auto handle = std::shared_ptr<int>(new int(fd), [](int* p) {
        close(*p);
        delete p;
    });
    uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<ByteSpan> spans;
    RangeResult rr =
        (rule && rule->ignoreRange) || range.empty() ? RangeResult::None : parseRanges(range, size, &spans);
    // With multirange false, several ranges fall back to the whole file, while a single range
    // still gets 206.
    if (rr == RangeResult::Ok && spans.size() > 1 && rule && !rule->multirange) rr = RangeResult::None;
    if (rr == RangeResult::Unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("range not satisfiable\n", "text/plain");
        recordRequest(req, range, 416);
        return;
    }
    std::string type = contentType(file);
    std::vector<BodyPiece> pieces;
    if (rr != RangeResult::Ok) {
        pieces.push_back(filePiece(0, size));
    } else if (spans.size() == 1) {
        pieces.push_back(filePiece(spans[0].first, spans[0].last - spans[0].first + 1));
        res.set_header("Content-Range", "bytes " + std::to_string(spans[0].first) + "-" +
                                            std::to_string(spans[0].last) + "/" + std::to_string(size));
    } else {
        std::string boundary = newBoundary();
        pieces = multipartBody(spans, size, type, boundary);
        type = "multipart/byteranges; boundary=" + boundary;
    }
    res.status = rr == RangeResult::Ok ? 206 : 200;
    res.set_header("Accept-Ranges", "bytes");
    recordRequest(req, range, res.status);
    // The body's length is where the last piece ends. short_by trims it, so 1000 bytes with
    // short_by 100 sends 900, and it never goes below zero.
    uint64_t length = pieces.back().start + pieces.back().length();
    if (rule && rule->shortBy > 0) length -= std::min<uint64_t>(length, static_cast<uint64_t>(rule->shortBy));
    // An empty body is set directly unless reset_after is set, which needs the provider to cut the
    // connection.
    if (length == 0 && !(rule && rule->resetAfter >= 0)) {
        res.set_content("", type);
        return;
    }
    long rate = rule ? rule->rate : 0;
    long resetAfter = rule ? rule->resetAfter : -1;
    auto started = std::chrono::steady_clock::now();
    // The declared length is at least 1 so the provider runs even for an empty body under
    // reset_after. At offset 0 it then returns false at once.
    res.set_content_provider(
        std::max<uint64_t>(length, 1), type,
        [handle, pieces = std::move(pieces), length, rate, resetAfter, started, path = req.path](
            size_t offset, size_t, httplib::DataSink& sink) {
            // Returning false makes httplib stop sending, which the client sees as a connection
            // cut short.
            if (resetAfter >= 0 && offset >= static_cast<size_t>(resetAfter)) return false;
            if (offset >= length) return false;
            // Finds the last piece starting at or before offset. With pieces starting at 0, 90 and
            // 190, offset 120 lands in the piece at 90, 30 bytes in.
            auto piece = std::upper_bound(pieces.begin(), pieces.end(), offset,
                                          [](uint64_t at, const BodyPiece& p) { return at < p.start; });
            if (piece == pieces.begin()) return false;
            --piece;
            const uint64_t within = offset - piece->start;
            // A chunk is at most 64 KiB and never crosses the end of its piece or of the shortened
            // length.
            size_t chunk =
                std::min<size_t>(65536, std::min<uint64_t>(length - offset, piece->length() - within));
            if (rate > 0)
                chunk = std::min<size_t>(chunk, std::max<size_t>(1, static_cast<size_t>(rate) / 20));
            // The last chunk stops exactly at reset_after, so the next call sees offset equal to
            // it and ends the transfer.
            if (resetAfter >= 0) chunk = std::min<size_t>(chunk, static_cast<size_t>(resetAfter) - offset);
            std::vector<char> buf(chunk);
            ssize_t n = static_cast<ssize_t>(chunk);
            // pread takes an explicit offset, so concurrent answers can share the descriptor
            // without a file position.
            if (piece->text.empty())
                n = pread(*handle, buf.data(), chunk, static_cast<off_t>(piece->fileOffset + within));
            else
                std::memcpy(buf.data(), piece->text.data() + within, chunk);
            // A failed read, or one at end of file, ends the transfer.
            if (n <= 0) return false;
            if (rate > 0) {
                // Pace by the bytes already sent, so that the average holds whatever the chunk size.
                auto due = started + std::chrono::microseconds(static_cast<int64_t>(offset) * 1000000 / rate);
                std::this_thread::sleep_until(due);
            }
            if (!sink.write(buf.data(), static_cast<size_t>(n))) return false;
            // The file's bytes only: part headers are the server's own.
            if (piece->text.empty()) {
                std::lock_guard<std::mutex> lock(g_mutex);
                // Counted only after sink.write has accepted the bytes.
                g_sent[path] += static_cast<uint64_t>(n);
            }
            return true;
        });
}

// Any POST outside the /__ control paths is taken as a report. A status fault answers without
// storing anything; otherwise the body is parsed as form fields and stored with the raw body, path
// and content type.
void collectReport(const Options& opts, const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__", 0) == 0) {
        res.status = 404;
        res.set_content("unknown control path\n", "text/plain");
        return;
    }
    // Reports are matched against rules by path only; the empty range matches only rules that set
    // no range.
    std::optional<Rule> rule = takeRule(req.path, "");
    if (rule) delay(rule->delayMs);
    if (rule && rule->status) {
        res.status = rule->status;
        res.set_content("fault\n", "text/plain");
        recordRequest(req, "", rule->status);
        return;
    }
    auto fields = parseForm(req.body);
    std::string line = jsonLine(
        {{"path", req.path}, {"content_type", req.get_header_value("Content-Type")}, {"body", req.body}},
        &fields);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.push_back(line);
        // Flushed after each line so a reader of the file sees reports while the server runs.
        if (g_reportsFile) {
            std::fprintf(g_reportsFile, "%s\n", line.c_str());
            std::fflush(g_reportsFile);
        }
    }
    (void)opts;
    res.status = 200;
    res.set_content("ok", "text/plain");
    recordRequest(req, "", 200);
}

// Every option except --verbose takes the next argument; an unknown option, or one missing its
// value, fails.
bool parseArgs(int argc, char** argv, Options* opts) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string port;
        bool ok = true;
        if (arg == "--root")
            ok = value(&opts->root);
        else if (arg == "--host")
            ok = value(&opts->host);
        else if (arg == "--port") {
            ok = value(&port);
            if (ok) {
                char* end = nullptr;
                long p = std::strtol(port.c_str(), &end, 10);
                // The port must be a whole number from 0 to 65535, where 0 means any free port
                // later. "80x" and "" are refused.
                ok = end && *end == 0 && p >= 0 && p <= 65535 && !port.empty();
                opts->port = static_cast<int>(p);
            }
        } else if (arg == "--reports")
            ok = value(&opts->reportsFile);
        else if (arg == "--cert")
            ok = value(&opts->cert);
        else if (arg == "--key")
            ok = value(&opts->key);
        else if (arg == "--faults")
            ok = value(&opts->faults);
        else if (arg == "--verbose")
            opts->verbose = true;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "veltrano-devserver: bad or incomplete option \"%s\"\n", arg.c_str());
            return false;
        }
    }
    // --cert and --key must both be given or both left out, and giving both turns on TLS.
    if (opts->cert.empty() != opts->key.empty()) {
        std::fprintf(stderr, "veltrano-devserver: --cert and --key go together\n");
        return false;
    }
    return true;
}

// The library listens with a backlog of 5: ten ranges connecting at once would lose SYNs and wait
// a second for the retry. Listening again on the bound socket widens the queue.
template <typename Base>
class WideBacklog : public Base {
public:
    using Base::Base;
    // svr_sock_ is the base class's socket and exists only after binding, which is why main calls
    // this after a bind.
    void widenBacklog() { ::listen(this->svr_sock_.load(), 512); }
};

// Only stop is called from the handler; listen_after_bind then returns in main.
void onSignal(int) {
    if (g_server) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
    // The --spawner mode passes runSpawner this executable's own path from /proc/self/exe, or
    // argv[0] when that cannot be read.
    if (argc == 2 && std::strcmp(argv[1], "--spawner") == 0) {
        char self[4096];
        // readlink does not write a terminating NUL, so the returned length is used directly.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        return runSpawner(n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]));
    }
    Options opts;
    if (!parseArgs(argc, argv, &opts)) {
        std::fprintf(stderr,
                     "usage: veltrano-devserver [--root DIR] [--host ADDR] [--port N] [--reports FILE]\n"
                     "                          [--cert PEM --key PEM] [--faults JSON] [--verbose]\n"
                     "       veltrano-devserver --spawner\n");
        return 2;
    }
    while (opts.root.size() > 1 && opts.root.back() == '/') opts.root.pop_back();
    std::string error;
    // Faults from the command line are in place before the server answers anything.
    if (!opts.faults.empty() && !addRules(opts.faults, &error)) {
        std::fprintf(stderr, "veltrano-devserver: %s\n", error.c_str());
        return 2;
    }
    if (!opts.reportsFile.empty()) {
        g_reportsFile = std::fopen(opts.reportsFile.c_str(), "a");
        if (!g_reportsFile) {
            std::fprintf(stderr, "veltrano-devserver: cannot open %s\n", opts.reportsFile.c_str());
            return 2;
        }
    }

    std::unique_ptr<httplib::Server> server;
    // The lambda keeps the concrete server type, which is needed to reach the socket once server
    // holds only a base pointer.
    std::function<void()> widenBacklog;
    bool tls = !opts.cert.empty();
    if (tls) {
        auto s = std::make_unique<WideBacklog<httplib::SSLServer>>(opts.cert.c_str(), opts.key.c_str());
        widenBacklog = [p = s.get()] { p->widenBacklog(); };
        server = std::move(s);
    } else {
        auto s = std::make_unique<WideBacklog<httplib::Server>>();
        widenBacklog = [p = s.get()] { p->widenBacklog(); };
        server = std::move(s);
    }
    // A certificate or key that cannot be loaded leaves the server invalid, and main exits with 2.
    if (!server->is_valid()) {
        std::fprintf(stderr, "veltrano-devserver: cannot use certificate %s and key %s\n", opts.cert.c_str(),
                     opts.key.c_str());
        return 2;
    }
    // Ten parallel ranges under a rate limit must not queue behind each other.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Request bodies are accepted up to 64 MiB.
    server->set_payload_max_length(64 * 1024 * 1024);

    server->Get("/__health",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server->Get("/__requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(g_mutex);
        res.set_content(joinLines(g_requests), "application/x-ndjson");
    });
    // Clearing the request log also clears the byte counts, so a test reads both from the same
    // start.
    server->Delete("/__requests", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_requests.clear();
        g_sent.clear();
        res.set_content("ok", "text/plain");
    });
    server->Get("/__sent", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::vector<std::string> lines;
        for (const auto& [path, bytes] : g_sent)
            lines.push_back(jsonLine({{"path", path}, {"bytes", std::to_string(bytes)}}, nullptr));
        res.set_content(joinLines(lines), "application/x-ndjson");
    });
    server->Get("/__reports", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(g_mutex);
        res.set_content(joinLines(g_reports), "application/x-ndjson");
    });
    server->Delete("/__reports", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
        res.set_content("ok", "text/plain");
    });
    server->Post("/__faults", [](const httplib::Request& req, httplib::Response& res) {
        std::string err;
        if (addRules(req.body, &err)) {
            res.set_content("ok", "text/plain");
        } else {
            res.status = 400;
            res.set_content(err + "\n", "text/plain");
        }
    });
    // The counter is bumped under the lock, and every held answer is woken once the lock is
    // released.
    server->Delete("/__faults", [](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_rules.clear();
            ++g_clearings;
        }
        g_faultsCleared.notify_all();
        res.set_content("ok", "text/plain");
    });
    // These catch-all routes are added after the control routes, so GET and POST requests to /__
    // paths match their own handlers first.
    server->Get(".*",
                [&opts](const httplib::Request& req, httplib::Response& res) { serveFile(opts, req, res); });
    server->Post(".*", [&opts](const httplib::Request& req, httplib::Response& res) {
        collectReport(opts, req, res);
    });
    if (opts.verbose) {
        server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                         req.get_header_value("Range").c_str(), res.status);
        });
    }

    // Port 0 asks for any free port. Both kinds of bind failure end as 0, so they share one error
    // path.
    int port = opts.port;
    if (port == 0) {
        port = server->bind_to_any_port(opts.host);
        if (port < 0) port = 0;
    } else if (!server->bind_to_port(opts.host, port)) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "veltrano-devserver: cannot listen on %s\n", opts.host.c_str());
        return 1;
    }
    // This has to follow binding, since the socket exists only then.
    widenBacklog();
    g_server = server.get();
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Ignoring SIGPIPE means a client that closes mid-body causes a failed write instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    bool v6 = opts.host.find(':') != std::string::npos;
    std::printf("%s://%s%s%s:%d\n", tls ? "https" : "http", v6 ? "[" : "", opts.host.c_str(), v6 ? "]" : "",
                port);
    // The printed URL carries the chosen port; flushing makes it readable at once through a pipe.
    std::fflush(stdout);
    bool ok = server->listen_after_bind();
    // Cleared first, so a late signal no longer reaches a server that has stopped listening.
    g_server = nullptr;
    if (g_reportsFile) std::fclose(g_reportsFile);
    return ok ? 0 : 1;
}
