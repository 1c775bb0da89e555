#pragma once
// Several byte ranges of an archive in one request: `Range: bytes=a-b,c-d`, answered with one part
// per range (multipart/byteranges), or, by servers that merge them, with fewer parts or one
// Content-Range. Servers that refuse or ignore such requests are told apart, so that the caller can
// ask one range at a time or fetch the whole archive instead.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace veltrano {

struct ByteSpan {
    uint64_t offset = 0;
    uint64_t size = 0;  // at least 1
};

// Takes bytes at an offset of the archive; false stops the transfer.
using ArchiveSpanSink = std::function<bool(uint64_t offset, const char* data, size_t n)>;

// Reads a multipart/byteranges body as it arrives, handing each part's bytes to the sink at the
// offsets its Content-Range gives. Never trusts the server: bounded headers, parts checked.
class ByteRangesReader {
public:
    // False when the Content-Type is no multipart/byteranges with a usable boundary.
    bool begin(const std::string& contentType);
    // False once the body is malformed or the sink refused; why() tells which.
    bool feed(const char* data, size_t n, const ArchiveSpanSink& sink);
    // The closing delimiter has come.
    bool finished() const { return state_ == State::Done; }
    const std::string& why() const { return why_; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Done, Failed };
    bool fail(const std::string& why);
    // Moves on by what the buffer holds; false when it needs more bytes (or failed).
    bool step();
    bool partHeaders(const std::string& headers);

    std::string delimiter_;  // "--" + boundary
    State state_ = State::Preamble;
    std::string buffer_;       // bytes not yet judged
    uint64_t partOffset_ = 0;  // where the next data byte goes
    uint64_t partLeft_ = 0;
    bool firstPart_ = true;
    std::string why_;
};

enum class BatchAnswer {
    Ok,       // the server answered with ranges (what came went to the sink; some may be missing)
    Ignored,  // it answered 200: ranges are not honoured
    Refused,  // it refused the request as such (400, 416, 501, ...)
    Failed,   // transport failure, 5xx or a malformed answer: worth another attempt
    Gone,     // 403, 404, 410, ...: not on this server
    Stopped,
};

struct BatchResult {
    BatchAnswer answer = BatchAnswer::Failed;
    long status = 0;
    std::string why;
};

// Fetches the spans (sorted, disjoint) in one request.
using ArchiveBatchFetch =
    std::function<BatchResult(const std::vector<ByteSpan>& spans, const ArchiveSpanSink& sink)>;

// Over HTTP, for a worker thread while another thread runs the Scheduler's loop; setting stop ends
// the wait.
ArchiveBatchFetch httpArchiveBatches(const std::string& url, const std::atomic<bool>* stop);

// "bytes=a-b,c-d" for the spans.
std::string rangeHeaderValue(const std::vector<ByteSpan>& spans);

}  // namespace veltrano
