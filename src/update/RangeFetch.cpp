/*
 * Reads HTTP answers to byte-range requests and hands the archive bytes on at their offsets.
 * ByteRangesReader parses multipart/byteranges bodies piece by piece. begin takes the boundary
 * from the Content-Type, and feed then accepts the body in chunks of any size, buffering only
 * delimiters and part headers and passing each part's data straight to the sink.
 * httpArchiveBatches wraps this in a function that sends one GET with a Range header for a batch
 * of spans. It accepts a single-range or a multipart 206 and sorts the outcome into a BatchAnswer
 * with a reason.
 */
#include "update/RangeFetch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "net/HTTPRequest.h"
#include "net/Scheduler.h"

namespace veltrano {

namespace {

// Caps on buffered bytes: a part's headers before their blank line, and the preamble before the
// first delimiter. Past either cap the answer fails instead of the buffer growing.
constexpr size_t kMaxPartHeaders = 8192;
constexpr size_t kMaxPreamble = 65536;

// ASCII only, so length and positions stay the same; begin relies on this to cut the boundary from
// the original text at an offset found in the lowered copy.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "bytes a-b/total" or "bytes a-b/*"; false for anything else.
bool parseContentRange(const std::string& value, uint64_t* first, uint64_t* last) {
    unsigned long long a = 0, b = 0;
    char slash = 0;
    // %c must catch the '/'; whatever follows it, a total or '*', is not read. Example: "bytes
    // 100-199/1000" gives first 100 and last 199.
    int used = 0;
    // The last byte must leave room for a length: a range to 2^64 - 1 would count as empty.
    if (std::sscanf(value.c_str(), "bytes %llu-%llu%c%n", &a, &b, &slash, &used) < 3 || slash != '/' ||
        b < a || b == ~0ull)
        return false;
    *first = a;
    *last = b;
    return true;
}

}  // namespace

bool ByteRangesReader::begin(const std::string& contentType) {
    const std::string type = lower(contentType);
    if (type.rfind("multipart/byteranges", 0) != 0) return false;
    const size_t at = type.find("boundary=");
    if (at == std::string::npos) return false;
    // The boundary keeps its case: take it from the original text.
    std::string boundary = contentType.substr(at + 9);
    // Parameters after the boundary start at ';'; trailing blanks and then one pair of quotes are
    // stripped.
    const size_t end = boundary.find(';');
    if (end != std::string::npos) boundary.resize(end);
    while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) boundary.pop_back();
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    // MIME limits a boundary to 70 characters. A false return makes the caller read the answer as
    // a single range.
    if (boundary.empty() || boundary.size() > 70) return false;
    delimiter_ = "--" + boundary;
    state_ = State::Preamble;
    buffer_.clear();
    firstPart_ = true;
    return true;
}

// Failed is final, because feed stops on that state. The false return lets callers write return
// fail(...).
bool ByteRangesReader::fail(const std::string& why) {
    state_ = State::Failed;
    why_ = why;
    return false;
}

bool ByteRangesReader::partHeaders(const std::string& headers) {
    // Header lines, each ending in CRLF.
    uint64_t first = 0, last = 0;
    bool ranged = false;
    size_t from = 0;
    while (from < headers.size()) {
        size_t end = headers.find("\r\n", from);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(from, end - from);
        from = end + 2;
        const size_t colon = line.find(':');
        // Headers other than Content-Range are skipped; if it appears twice, the last one read
        // wins.
        if (colon == std::string::npos || lower(line.substr(0, colon)) != "content-range") continue;
        const size_t value = line.find_first_not_of(" \t", colon + 1);
        if (value == std::string::npos || !parseContentRange(line.substr(value), &first, &last))
            return fail("a part with the header \"" + line + "\"");
        ranged = true;
    }
    if (!ranged) return fail("a part without a Content-Range");
    partOffset_ = first;
    // parseContentRange refuses a last byte of 2^64 - 1, so this count never wraps to 0; bytes
    // 100-199 give 100 bytes at offset 100.
    partLeft_ = last - first + 1;
    return true;
}

// Makes at most one state change from the buffered bytes. It returns true when it moved on, and
// false when it needs more bytes or the state is Data, Done or Failed, which feed handles.
bool ByteRangesReader::step() {
    switch (state_) {
        case State::Preamble: {
            const size_t at = buffer_.find(delimiter_);
            // With the delimiter "--abc", the expected "\r\n--abc" is 7 bytes, so 7 buffered bytes
            // without the delimiter cannot be that.
            if (at == std::string::npos) {
                // A preamble may stand before the first delimiter; after a part only CRLF.
                if ((firstPart_ && buffer_.size() > kMaxPreamble) ||
                    (!firstPart_ && buffer_.size() >= delimiter_.size() + 2))
                    return fail("no delimiter where one belongs");
                return false;
            }
            // The bytes before the delimiter must be exactly CRLF; none at all also fails.
            if (!firstPart_ && buffer_.compare(0, at, "\r\n") != 0) return fail("bytes after a part's data");
            buffer_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            return true;
        }
        case State::AfterDelimiter: {
            if (buffer_.size() < 2) return false;
            // "--" right after a delimiter closes the body, and the epilogue behind it is dropped.
            if (buffer_.compare(0, 2, "--") == 0) {
                state_ = State::Done;
                buffer_.clear();
                return true;
            }
            const size_t eol = buffer_.find("\r\n");
            if (eol == std::string::npos) {
                if (buffer_.size() > 256) return fail("a delimiter line that does not end");
                return false;
            }
            // Only blanks may follow a delimiter on its line.
            const size_t other = buffer_.find_first_not_of(" \t");
            // When the line holds only blanks, find_first_not_of stops at the '\r' at eol, so
            // other < eol means something else stands before the line end.
            if (other < eol) return fail("bytes after a delimiter");
            buffer_.erase(0, eol + 2);
            state_ = State::Headers;
            return true;
        }
        case State::Headers: {
            // A CRLF straight away is the blank line of an empty header block.
            if (buffer_.compare(0, 2, "\r\n") == 0) return fail("a part without a Content-Range");
            const size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (buffer_.size() > kMaxPartHeaders) return fail("a part's headers are too long");
                return false;
            }
            // The headers keep their last line's CRLF, so partHeaders sees every line ended; the
            // blank line is erased along with them.
            const std::string headers = buffer_.substr(0, end + 2);
            buffer_.erase(0, end + 4);
            if (!partHeaders(headers)) return false;
            state_ = State::Data;
            return true;
        }
        default:
            return false;
    }
}

// Loops until the input is used up: data bytes go straight to the sink at their archive offset,
// and other bytes are buffered and parsed by step until it needs more. Returns false once failed.
bool ByteRangesReader::feed(const char* data, size_t n, const ArchiveSpanSink& sink) {
    std::string carried;  // buffered bytes that turned out to be a part's data
    for (;;) {
        if (state_ == State::Failed) return false;
        if (state_ == State::Done) return true;  // the epilogue means nothing
        if (state_ == State::Data) {
            if (n == 0) return true;
            // Only what the part has left; the rest of the input belongs to the next delimiter.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(partLeft_, n));
            if (!sink(partOffset_, data, take)) return fail("the bytes were refused");
            partOffset_ += take;
            partLeft_ -= take;
            data += take;
            n -= take;
            if (partLeft_ == 0) {
                state_ = State::Preamble;
                firstPart_ = false;
            }
            continue;
        }
        if (n > 0) {
            buffer_.append(data, n);
            n = 0;
        }
        const bool advanced = step();
        if (state_ == State::Failed) return false;
        if (state_ == State::Data) {
            // On entering Data, the rest of the buffer is the part's first bytes. They are moved
            // out and replayed as input so they reach the sink in order, and carried keeps them
            // alive while data points into them.
            carried = std::move(buffer_);
            buffer_.clear();
            data = carried.data();
            n = carried.size();
            continue;
        }
        if (!advanced) return true;
    }
}

// Ends are inclusive: spans {100, 50} and {4000, 10} give "bytes=100-149,4000-4009".
std::string rangeHeaderValue(const std::vector<ByteSpan>& spans) {
    std::string value = "bytes=";
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) value += ",";
        value += std::to_string(spans[i].offset) + "-" + std::to_string(spans[i].offset + spans[i].size - 1);
    }
    return value;
}

ArchiveBatchFetch httpArchiveBatches(const std::string& url, const std::atomic<bool>* stop) {
    // stop is read without a check while waiting, so it must not be null.
    return [url, stop](const std::vector<ByteSpan>& spans, const ArchiveSpanSink& sink) -> BatchResult {
        // Shared with the transfer, which may outlive this call when the wait is stopped: the sink
        // is then let go under the lock and later bytes are refused.
        struct Transfer {
            std::mutex mutex;
            std::condition_variable changed;
            bool ended = false;
            bool completed = false;
            long status = 0;
            int errorCode = 0;
            std::string error;
            bool multipart = false;
            uint64_t singleOffset = 0, singleLeft = 0;
            ByteRangesReader reader;
            std::string problem;  // why the answer was refused
            const ArchiveSpanSink* sink = nullptr;
        };
        auto transfer = std::make_shared<Transfer>();
        transfer->sink = &sink;
        const std::string header = "Range: " + rangeHeaderValue(spans);
        // The request is built and started on the Scheduler's thread; this thread only waits for
        // it.
        Scheduler::instance()->after(0, [url, header, transfer] {
            HTTPRequest* request = HTTPRequest::create(
                [transfer](int state, HTTPRequest* r) {
                    if (state == kCCHTTPRequestStateRunning) return;
                    std::lock_guard<std::mutex> lock(transfer->mutex);
                    transfer->completed = state == kCCHTTPRequestStateCompleted;
                    // The status recorded by the head check takes precedence; the request's own
                    // code is used only when no head was checked.
                    if (transfer->status == 0) transfer->status = r->getResponseCode();
                    transfer->errorCode = r->getErrorCode();
                    transfer->error = r->getErrorMessage();
                    transfer->ended = true;
                    transfer->changed.notify_all();
                },
                url, kCCHTTPRequestMethodGet);
            request->addHeader(header.c_str());
            request->setConnectTimeout(10);
            request->setResponseHeadCheck(
                [transfer](long code, const std::string& contentRange, const std::string& contentType) {
                    // Returning before recording lets a redirect be followed without its code, so
                    // status ends up as the final answer's.
                    if (code >= 300 && code < 400) return true;  // a redirect hop
                    std::lock_guard<std::mutex> lock(transfer->mutex);
                    transfer->status = code;
                    if (code != 206) return false;  // nothing of a whole file or an error page is wanted
                    if (transfer->reader.begin(contentType)) {
                        transfer->multipart = true;
                        return true;
                    }
                    uint64_t first = 0, last = 0;
                    if (!parseContentRange(contentRange, &first, &last)) {
                        transfer->problem = "a 206 answer without a usable Content-Range";
                        return false;
                    }
                    transfer->singleOffset = first;
                    transfer->singleLeft = last - first + 1;
                    return true;
                });
            request->setBodySink([transfer](const char* data, size_t n) -> size_t {
                std::lock_guard<std::mutex> lock(transfer->mutex);
                // Returning 0 takes none of the bytes. This happens after the caller has stopped
                // waiting, or when a part is malformed or refused.
                if (transfer->sink == nullptr) return 0;
                if (transfer->multipart) {
                    if (!transfer->reader.feed(data, n, *transfer->sink)) {
                        transfer->problem = transfer->reader.why();
                        return 0;
                    }
                    return n;
                }
                // The announced length bounds all calls together: bytes 0-99 allow 100 bytes in
                // total.
                if (n > transfer->singleLeft) {
                    transfer->problem = "more bytes than the Content-Range announced";
                    return 0;
                }
                if (!(*transfer->sink)(transfer->singleOffset, data, n)) {
                    transfer->problem = "the bytes were refused";
                    return 0;
                }
                transfer->singleOffset += n;
                transfer->singleLeft -= n;
                return n;
            });
            request->start();
        });
        std::unique_lock<std::mutex> lock(transfer->mutex);
        // Waits in 50 ms slices, so a set stop is noticed even without a notification.
        while (!transfer->ended && !stop->load())
            transfer->changed.wait_for(lock, std::chrono::milliseconds(50));
        transfer->sink = nullptr;
        BatchResult result;
        result.status = transfer->status;
        if (!transfer->ended) {
            result.answer = BatchAnswer::Stopped;
            result.why = "stopped";
            return result;
        }
        // substr(7) drops "Range: ", so the reason reads as the url followed by bytes=….
        const std::string what = url + " " + header.substr(7);
        const long status = transfer->status;
        if (status == 200) {
            result.answer = BatchAnswer::Ignored;
            result.why = what + ": answered with the whole file (HTTP 200)";
        } else if (status == 206 && transfer->problem.empty() && transfer->completed &&
                   (!transfer->multipart || transfer->reader.finished())) {
            // Ok needs a 206 with nothing refused, a completed transfer and, for multipart, the
            // closing delimiter seen.
            result.answer = BatchAnswer::Ok;
        } else if (status == 206 || status == 0 || status >= 500) {
            // A 206 that went wrong, no answer at all (status 0) or a server error. The reason
            // prefers the recorded problem, then the status, then an early end, then the
            // transport's message.
            result.answer = BatchAnswer::Failed;
            result.why = what + ": " +
                         (!transfer->problem.empty() ? transfer->problem
                          : status >= 500            ? "HTTP " + std::to_string(status)
                          : transfer->completed      ? std::string("the answer ended early")
                                                     : transfer->error);
        } else if (status == 400 || status == 416 || status == 501) {
            // Answers that turn the range request down as such.
            result.answer = BatchAnswer::Refused;
            result.why = what + ": HTTP " + std::to_string(status);
        } else {
            result.answer = BatchAnswer::Gone;
            result.why = what + ": HTTP " + std::to_string(status);
        }
        return result;
    };
}

}  // namespace veltrano
