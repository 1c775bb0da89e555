#pragma once
// A small HTTP proxy on 127.0.0.1 for one test, run on threads of the test's own process: CONNECT
// tunnels (for HTTPS, and whatever a client tunnels) and plain requests with an absolute address.
// Every request it takes is recorded. Each plain request is forwarded with "Connection: close", so
// every request the client sends reaches the proxy as a request of its own.
//
//   TestProxy proxy;
//   ASSERT_TRUE(proxy.start()) << proxy.error();
//   ... "proxy": proxy.url() ...
//   EXPECT_EQ(proxy.requests().size(), 3u);

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrano::test {

struct ProxiedRequest {
    std::string method;  // "CONNECT", "GET", "POST", ...
    std::string target;  // "127.0.0.1:443" for CONNECT, else the absolute address asked for
};

class TestProxy {
public:
    TestProxy() = default;
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;
    ~TestProxy();

    bool start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::vector<ProxiedRequest> requests() const;
    const std::string& error() const { return error_; }

private:
    void acceptLoop();
    void serve(intptr_t client);
    void track(intptr_t socket, bool add);

    intptr_t listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<intptr_t> open_;  // sockets of connections in progress, shut down by stop()
    std::vector<ProxiedRequest> requests_;
    std::string error_;
};

}  // namespace veltrano::test
