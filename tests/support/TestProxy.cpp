// clang-format off
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which the thread headers may bring in
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
// clang-format on

#include "support/TestProxy.h"

#include <algorithm>
#include <cstring>

namespace veltrano::test {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNone = INVALID_SOCKET;
void closeSocket(Socket s) {
    closesocket(s);
}
void shutdownSocket(Socket s) {
    shutdown(s, SD_BOTH);
}
#else
using Socket = int;
const Socket kNone = -1;
void closeSocket(Socket s) {
    close(s);
}
void shutdownSocket(Socket s) {
    shutdown(s, SHUT_RDWR);
}
#endif

// The class keeps sockets as intptr_t; these two convert between that and the platform's socket
// type.
Socket toSocket(intptr_t s) {
    return static_cast<Socket>(s);
}
intptr_t fromSocket(Socket s) {
    return static_cast<intptr_t>(s);
}

bool sendAll(Socket s, const char* data, size_t n) {
    while (n > 0) {
        // Each send is capped at 1 MiB so the length fits send's int argument; partial sends are
        // resumed from where they stopped.
        const int sent = send(s, data, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
        // An error or a zero-byte send ends the loop with false.
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool sendText(Socket s, const std::string& text) {
    return sendAll(s, text.data(), text.size());
}

// Reads up to the end of the head; what came after it stays in rest.
bool readHead(Socket s, std::string* head, std::string* rest) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            *head = data.substr(0, end + 4);
            *rest = data.substr(end + 4);
            return true;
        }
        // Gives up once more than 64 KiB arrive without a blank line, or when the peer closes
        // first.
        if (data.size() > 65536) return false;
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
}

Socket connectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNone;
    Socket s = kNone;
    // Tries the resolved addresses in order and stops at the first that connects; kNone when
    // resolution fails or none connects.
    for (addrinfo* a = found; a && s == kNone; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == kNone) continue;
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            closeSocket(s);
            s = kNone;
        }
    }
    freeaddrinfo(found);
    return s;
}

// Copies both ways until either side ends.
void relay(Socket a, Socket b) {
    char buffer[65536];
    for (;;) {
        fd_set read;
        FD_ZERO(&read);
        FD_SET(a, &read);
        FD_SET(b, &read);
        // No timeout: the loop wakes only on data or on a socket that stop() shut down, whose recv
        // then returns 0 and ends the relay.
        const int ready = select(static_cast<int>(std::max(a, b)) + 1, &read, nullptr, nullptr, nullptr);
        if (ready <= 0) return;
        // Both directions are served in one pass, client to server first.
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            if (!FD_ISSET(from, &read)) continue;
            const int n = recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(to, buffer, static_cast<size_t>(n))) return;
        }
    }
}

// "host:port" to its two parts; a bracketed IPv6 host loses its brackets.
void splitHostPort(const std::string& text, const std::string& defaultPort, std::string* host,
                   std::string* port) {
    size_t colon = text.rfind(':');
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        *host = text.substr(1, close - 1);
        *port = close + 1 < text.size() && text[close + 1] == ':' ? text.substr(close + 2) : defaultPort;
        return;
    }
    *host = colon == std::string::npos ? text : text.substr(0, colon);
    *port = colon == std::string::npos ? defaultPort : text.substr(colon + 1);
}

// The head for the server: the request line in origin form, connection headers replaced.
std::string originHead(const std::string& head, const std::string& method, const std::string& path,
                       const std::string& version) {
    std::string out = method + " " + path + " " + version + "\r\n";
    size_t from = head.find("\r\n") + 2;
    while (from < head.size()) {
        const size_t end = head.find("\r\n", from);
        const std::string line = head.substr(from, end - from);
        from = end + 2;
        if (line.empty()) break;
        std::string name = line.substr(0, line.find(':'));
        // Header names are compared in lower case, so "Proxy-Connection" is dropped as well as
        // "proxy-connection".
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name == "connection" || name == "proxy-connection" || name == "keep-alive") continue;
        out += line + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

}  // namespace

TestProxy::~TestProxy() {
    stop();
}

bool TestProxy::start() {
#ifdef _WIN32
    WSADATA data;
    // Windows sockets need WSAStartup before any socket call.
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNone) {
        error_ = "socket failed";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error_ = "cannot listen on 127.0.0.1";
        closeSocket(s);
        return false;
    }
    port_ = ntohs(addr.sin_port);
    listener_ = fromSocket(s);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TestProxy::stop() {
    // listener_ is -1 before start and after a stop, so a second stop, such as the destructor's
    // after an explicit one, does nothing.
    if (listener_ == -1) return;
    stopping_ = true;
    shutdownSocket(toSocket(listener_));
    // Closing the listener makes the blocked accept fail, which ends acceptLoop.
    closeSocket(toSocket(listener_));
    // The acceptor is joined before workers_ is taken, so no worker can be added after the swap.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutting down each open socket wakes any worker blocked in readHead or relay.
        for (intptr_t s : open_) shutdownSocket(toSocket(s));
        workers.swap(workers_);
    }
    // Joined outside the lock, since each worker's serve calls track, which takes the same mutex.
    for (auto& w : workers) w.join();
    listener_ = -1;
}

std::string TestProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ProxiedRequest> TestProxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TestProxy::track(intptr_t socket, bool add) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (add) {
        open_.push_back(socket);
        // A socket registered after stop began is shut down at once, so a worker that starts late
        // cannot block the join.
        if (stopping_) shutdownSocket(toSocket(socket));
    } else {
        open_.erase(std::remove(open_.begin(), open_.end(), socket), open_.end());
    }
}

void TestProxy::acceptLoop() {
    for (;;) {
        const Socket client = accept(toSocket(listener_), nullptr, nullptr);
        if (client == kNone) return;
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is read under the lock that guards workers_, so a connection accepted while
        // stopping gets no worker.
        if (stopping_) {
            closeSocket(client);
            return;
        }
        workers_.emplace_back([this, c = fromSocket(client)] { serve(c); });
    }
}

void TestProxy::serve(intptr_t clientHandle) {
    const Socket client = toSocket(clientHandle);
    // Registered before the first read, so stop() can wake this worker even while it waits for the
    // head.
    track(clientHandle, true);
    Socket server = kNone;
    std::string head, rest;
    if (readHead(client, &head, &rest)) {
        const std::string line = head.substr(0, head.find("\r\n"));
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.rfind(' ');
        const std::string method = line.substr(0, sp1);
        // Method and version are cut at the first and last space; a line with a single space gives
        // an empty target.
        const std::string target = sp1 == sp2 ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string version = line.substr(sp2 + 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the target is checked, so refused requests appear in requests() too.
            requests_.push_back({method, target});
        }
        std::string host, port, path = "/";
        if (method == "CONNECT") {
            splitHostPort(target, "443", &host, &port);
        } else if (target.rfind("http://", 0) == 0) {
            const size_t slash = target.find('/', 7);
            splitHostPort(target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7), "80",
                          &host, &port);
            if (slash != std::string::npos) path = target.substr(slash);
        }
        if (host.empty()) {
            sendText(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if ((server = connectTo(host, port)) == kNone) {
            sendText(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            track(fromSocket(server), true);
            // For CONNECT the client is told the tunnel is up; for a plain request the rewritten
            // head goes to the server. Either way, bytes already read past the head go to the
            // server before relaying.
            const bool ready = method == "CONNECT"
                                   ? sendText(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                                   : sendText(server, originHead(head, method, path, version));
            if (ready && sendText(server, rest)) relay(client, server);
        }
    }
    // Untracked before closing, so stop() never shuts down a socket that is already closed.
    if (server != kNone) {
        track(fromSocket(server), false);
        closeSocket(server);
    }
    track(clientHandle, false);
    closeSocket(client);
}

}  // namespace veltrano::test
