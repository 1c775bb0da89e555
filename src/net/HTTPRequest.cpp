#include "net/HTTPRequest.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "config/LauncherConfig.h"
#include "config/Log.h"
#include "net/Scheduler.h"
#include "platform/File.h"
#include "platform/FileUtils.h"
#include "platform/Process.h"
#include "platform/SystemProxy.h"

namespace veltrano {

namespace {

constexpr size_t kBufferStep = 32768;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string trustedBundle() {
    std::string file = LauncherConfig::instance()->ca_file();
    if (file.empty() || isSystemAbsolutePath(file)) return file;
    // Like every other file named in launcher.cfg, a relative name lives beside the launcher.
    FileUtils* fu = FileUtils::instance();
    return fu ? fu->launcherDirectory() + file : file;
}

// Started requests not deleted yet; the lock also keeps a listed request alive while it is cancelled.
std::mutex& liveMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::set<HTTPRequest*>& liveRequests() {
    static auto* s = new std::set<HTTPRequest*>();
    return *s;
}

std::mutex& settingsMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
TransferSettings& settings() {
    static auto* s = new TransferSettings();
    return *s;
}

// The cap shared by every capped transfer: each piece of body waits until the cap has paid for it
// and for every piece taken before it, so what the sinks receive never runs ahead of the cap
// whatever the number of transfers.
class BandwidthLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Returns the time the caller was held back.
    Clock::duration take(size_t n, uint64_t bytesPerSecond, const std::atomic<bool>& cancelled) {
        const Clock::time_point start = Clock::now();
        Clock::time_point due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Time nobody used is not saved up: an idle moment must not buy a burst above the cap.
            if (paidUntil_ < start) paidUntil_ = start;
            paidUntil_ += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(bytesPerSecond)));
            due = paidUntil_;
        }
        // In short steps, so that a cancelled transfer ends soon.
        for (Clock::time_point now = start; now < due && !cancelled.load(std::memory_order_relaxed);
             now = Clock::now())
            std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(50)));
        return Clock::now() - start;
    }

private:
    std::mutex mutex_;
    Clock::time_point paidUntil_{};
};

BandwidthLimiter& limiter() {
    static auto* l = new BandwidthLimiter();
    return *l;
}

}  // namespace

void HTTPRequest::setTransferSettings(const TransferSettings& value) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    settings() = value;
}

TransferSettings HTTPRequest::transferSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return settings();
}

void HTTPRequest::cancelAll() {
    std::lock_guard<std::mutex> lock(liveMutex());
    for (HTTPRequest* r : liveRequests()) r->cancel();
}

size_t HTTPRequest::liveCount() {
    std::lock_guard<std::mutex> lock(liveMutex());
    return liveRequests().size();
}

HTTPRequest* HTTPRequest::create(const HTTPRequestCallback& callback, const std::string& url, int method) {
    initCurlOnce();
    HTTPRequest* request = new HTTPRequest();
    request->callback_ = callback;
    CURL* h = curl_easy_init();
    request->handle_ = h;
    if (!h) return request;  // start reports the failure through the callback
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // No CURLOPT_LOW_SPEED_*: a line that trickles just above its floor would hold a transfer for
    // hours, and a capped transfer would count as slow. The stall rule is in onProgress.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Bounded: a redirect loop would otherwise hold a download range until its 5000 s timeout.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
    // The manifest and the archive decide what runs as the game: peers are verified by default.
    const LauncherConfig* config = LauncherConfig::instance();
    if (config->tls_verify()) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        std::string bundle = trustedBundle();
        if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (method == kCCHTTPRequestMethodPost) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, "");
    }
    const TransferSettings now = transferSettings();
    request->stallSeconds_ = now.stallSeconds;
    SystemProxy proxy{true, now.proxy.value_or("")};
    if (!now.proxy) proxy = systemProxyFor(url);
    if (proxy.decided) {
        // "" also keeps libcurl from the proxy environment variables; a named proxy takes every
        // address, whatever no_proxy says.
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    request->proxy_ = proxy.proxy;
    request->proxyFromEnvironment_ = !proxy.decided;
    return request;
}

HTTPRequest::~HTTPRequest() {
    {
        std::lock_guard<std::mutex> lock(liveMutex());
        liveRequests().erase(this);
    }
    // The worker stored the final state as its last act; this only waits for the thread to end.
    if (worker_.joinable()) worker_.join();
    if (outputFile_) std::fclose(outputFile_);
    std::free(buffer_);
    if (handle_) curl_easy_cleanup(handle_);
    if (schedulerId_ >= 0) Scheduler::instance()->unschedule(schedulerId_);
}

void HTTPRequest::setTimeout(int seconds) {
    if (handle_) curl_easy_setopt(handle_, CURLOPT_TIMEOUT, static_cast<long>(seconds));
}

void HTTPRequest::setConnectTimeout(int seconds) {
    if (handle_) curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(seconds));
}

void HTTPRequest::addHeader(const char* line) {
    if (line) headerLines_.emplace_back(line);
}

void HTTPRequest::setPostField(const char* name, const char* value) {
    if (name) postFields_[name] = value ? value : "";
}

bool HTTPRequest::setOutputFile(const std::string& path) {
    if (outputFile_) {
        std::fclose(outputFile_);
        outputFile_ = nullptr;
    }
    outputFile_ = openFile(path, "ab");
    return outputFile_ != nullptr;
}

bool HTTPRequest::start() {
    state_.store(kCCHTTPRequestStateRunning, std::memory_order_relaxed);
    writesToFile_ = outputFile_ != nullptr && !sink_;
    if (handle_) {
        curl_easy_setopt(handle_, CURLOPT_HTTP_CONTENT_DECODING, 1L);
        if (sink_) {
            curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HTTPRequest::toSink);
            curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
            // Larger pieces per call: fewer writes into a sink that parallel transfers may share.
            // Under a cap, pieces of about 1/16 s of it, so that the transfers take turns finely.
            long piece = 256L << 10;
            const uint64_t cap = transferSettings().maxBytesPerSecond;
            if (cap > 0) {
                cap_ = cap;
                piece = static_cast<long>(std::clamp<uint64_t>(cap / 16, 16u << 10, 256u << 10));
            }
            curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, piece);
        } else if (writesToFile_) {
            curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HTTPRequest::writeToFile);
            curl_easy_setopt(handle_, CURLOPT_WRITEDATA, outputFile_);
        } else {
            curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HTTPRequest::appendToBuffer);
            curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
        }
        curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &HTTPRequest::onProgress);
        curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(handle_, CURLOPT_COOKIEFILE, "");
        if (check_) {
            curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &HTTPRequest::onHeader);
            curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
        }
    }
    {
        std::lock_guard<std::mutex> lock(liveMutex());
        liveRequests().insert(this);
    }
    // Registered before the worker exists, so the id is set before anything can deliver the request.
    schedulerId_ = Scheduler::instance()->schedule([this](float dt) { update(dt); });
    // The transfer waits until worker_ is stored: a request started on another thread than the UI
    // thread could otherwise be delivered and deleted while this line still writes to it.
    // A mutex, not an atomic wait: the runtime of the Windows build can lose the wake-up of an atomic
    // wait, and the transfer would never begin.
    auto gate = std::make_shared<std::mutex>();
    std::unique_lock<std::mutex> hold(*gate);
    try {
        worker_ = std::thread([this, gate] {
            { std::lock_guard<std::mutex> passed(*gate); }
            run();
        });
        hold.unlock();
    } catch (const std::system_error&) {
        if (handle_) {
            curl_easy_cleanup(handle_);
            handle_ = nullptr;
        }
        errorCode_ = CURLE_FAILED_INIT;
        errorMessage_ = "cannot start a worker thread";
        state_.store(kCCHTTPRequestStateFailed, std::memory_order_release);
    }
    return true;
}

std::string HTTPRequest::encodePostFields(CURL* handle, const std::map<std::string, std::string>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        char* n = curl_easy_escape(handle, name.c_str(), 0);
        char* v = curl_easy_escape(handle, value.c_str(), 0);
        if (n) body += n;
        body += "=";
        if (v) body += v;
        body += "&";
        curl_free(n);
        curl_free(v);
    }
    return body;
}

void HTTPRequest::run() {
    // Transfers are background work: the window's thread comes first.
    lowerCurrentThreadPriority();
    CURL* h = handle_;
    if (!h) {
        errorCode_ = CURLE_FAILED_INIT;
        errorMessage_ = curl_easy_strerror(CURLE_FAILED_INIT);
        state_.store(kCCHTTPRequestStateFailed, std::memory_order_release);
        return;
    }
    if (!postFields_.empty()) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        std::string body = encodePostFields(h, postFields_);
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    curl_slist* headers = nullptr;
    for (const auto& line : headerLines_) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (grown) headers = grown;
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    stallFrom_ = std::chrono::steady_clock::now();
    CURLcode result = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    responseCode_ = code;
    const char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string url = effective ? effective : "";
    curl_easy_cleanup(h);
    handle_ = nullptr;
    curl_slist_free_all(headers);
    if (stalled_) result = CURLE_OPERATION_TIMEDOUT;
    errorCode_ = static_cast<int>(result);
    errorMessage_ = result == CURLE_OK ? "" : curl_easy_strerror(result);
    if (bodyTooLarge_)
        errorMessage_ =
            "response body larger than " + std::to_string(maxBodySize_) + " bytes, transfer stopped";
    if (stalled_) {
        char text[96];
        std::snprintf(text, sizeof text, "stalled: less than %.0f bytes per second for %g s",
                      kUsefulBytesPerSecond, stallSeconds_);
        errorMessage_ = text;
    }
    if (result != CURLE_OK && !proxy_.empty() && !cancelled_.load(std::memory_order_relaxed)) {
        const std::string name =
            proxyForLog(proxy_) + (proxyFromEnvironment_ ? " (from the environment)" : "");
        errorMessage_ += " (proxy " + name + ")";
        writeLog("transfer of %s through the proxy %s failed: %s", url.c_str(), name.c_str(),
                 errorMessage_.c_str());
    }
    // The UI thread may delete the request as soon as it sees this store: nothing touches it afterwards.
    state_.store(result == CURLE_OK ? kCCHTTPRequestStateCompleted : kCCHTTPRequestStateFailed,
                 std::memory_order_release);
}

size_t HTTPRequest::writeToFile(char* data, size_t size, size_t count, void* user) {
    return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

size_t HTTPRequest::toSink(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HTTPRequest*>(user);
    if (self->cap_ > 0) self->held_ += limiter().take(size * count, self->cap_, self->cancelled_);
    return self->sink_(data, size * count);
}

size_t HTTPRequest::onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HTTPRequest*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        self->contentRange_.clear();
        self->contentType_.clear();
    } else if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && !self->check_(code, self->contentRange_, self->contentType_)) return 0;
    } else if (strncasecmp(line.c_str(), "Content-Range:", 14) == 0) {
        size_t from = line.find_first_not_of(" \t", 14);
        self->contentRange_ = from == std::string::npos ? "" : line.substr(from);
    } else if (strncasecmp(line.c_str(), "Content-Type:", 13) == 0) {
        size_t from = line.find_first_not_of(" \t", 13);
        self->contentType_ = from == std::string::npos ? "" : line.substr(from);
    }
    return n;
}

size_t HTTPRequest::appendToBuffer(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<HTTPRequest*>(user);
    size_t n = size * count;
    if (self->maxBodySize_ > 0 && n > self->maxBodySize_ - self->length_) {
        self->bodyTooLarge_ = true;
        return 0;  // libcurl stops with a write error
    }
    if (self->length_ + n + 1 > self->capacity_) {
        size_t capacity = self->capacity_;
        while (self->length_ + n + 1 > capacity) capacity += kBufferStep;
        char* grown = static_cast<char*>(std::realloc(self->buffer_, capacity));
        if (!grown) return 0;  // libcurl stops with a write error
        self->buffer_ = grown;
        self->capacity_ = capacity;
    }
    std::memcpy(self->buffer_ + self->length_, data, n);
    self->length_ += n;
    self->buffer_[self->length_] = 0;
    return n;
}

int HTTPRequest::onProgress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                            curl_off_t ulnow) {
    auto* self = static_cast<HTTPRequest*>(user);
    self->m_dlnow.store(static_cast<double>(dlnow), std::memory_order_relaxed);
    if (self->cancelled_.load(std::memory_order_relaxed)) return 1;
    if (self->stalled(dlnow + ulnow)) {
        self->stalled_ = true;
        return 1;
    }
    return 0;
}

bool HTTPRequest::stalled(curl_off_t received) {
    if (!(stallSeconds_ > 0)) return false;
    const auto now = std::chrono::steady_clock::now();
    const double active = std::chrono::duration<double>(now - stallFrom_ - held_).count();
    if (active < stallSeconds_) return false;
    if (static_cast<double>(received - stallBytes_) < kUsefulBytesPerSecond * active) return true;
    // A useful window: the next one starts here.
    stallFrom_ = now;
    stallBytes_ = received;
    held_ = {};
    return false;
}

std::string HTTPRequest::getResponseData() const {
    return buffer_ ? std::string(buffer_) : std::string();
}

std::string HTTPRequest::getResponseBytes() const {
    return buffer_ ? std::string(buffer_, length_) : std::string();
}

void HTTPRequest::update(float) {
    int state = state_.load(std::memory_order_acquire);
    if (state == kCCHTTPRequestStateRunning) {
        if (callback_) callback_(kCCHTTPRequestStateRunning, this);
        return;
    }
    if (outputFile_) {
        std::fclose(outputFile_);
        outputFile_ = nullptr;
    }
    Scheduler::instance()->unschedule(schedulerId_);
    schedulerId_ = -1;
    if (callback_) callback_(state, this);
    delete this;
}

}  // namespace veltrano
