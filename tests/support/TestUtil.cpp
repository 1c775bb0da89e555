/*
 * Test helpers shared by every kind of test: converting UTF-8 text to and from std::filesystem
 * paths, reading whole files, creating and deleting temporary folders, finding a free loopback
 * port, changing the process environment, hashing, making seeded random bytes, and polling for a
 * condition. Folder and socket code is written once for Windows and once for POSIX behind _WIN32.
 * Most helpers keep no state between calls. pumpUntil also drives the process-wide Scheduler
 * instance, so it must run on the thread that owns that scheduler.
 */
#include "support/TestUtil.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h

#include <windows.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "net/Scheduler.h"
#include "platform/Md5.h"
#include "util/Encoding.h"

namespace veltrano::test {

// Going through std::u8string makes std::filesystem read the bytes as UTF-8 rather than in the
// narrow code page; utf8Of is the reverse.
std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string readFile(const std::string& path) {
    std::ifstream in(pathOf(path), std::ios::binary);
    std::ostringstream out;
    // If the file could not be opened, the stream buffer yields no characters, so the result is
    // the empty string.
    out << in.rdbuf();
    return out.str();
}

#ifdef _WIN32
void removeTree(const std::string& path) {
    std::error_code ec;
    // Clears read-only and other attributes on every entry first, because remove_all cannot delete
    // read-only files on Windows; errors end the walk quietly through ec.
    for (auto it = std::filesystem::recursive_directory_iterator(pathOf(path), ec);
         !ec && it != std::filesystem::end(it); it.increment(ec))
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(pathOf(path), ec);
}

std::string makeTempFolder(const std::string& prefix) {
    std::error_code ec;
    std::string base = utf8Of(std::filesystem::temp_directory_path(ec));
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '/';
    std::random_device random;
    // CreateDirectoryW fails on a name that already exists, so a clash just tries another random
    // number; after 100 failures the result is empty.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = base + prefix + std::to_string(random());
        // Backslashes from the temp path become "/" so callers can append "/name" consistently.
        for (auto& c : candidate) {
            if (c == '\\') c = '/';
        }
        if (CreateDirectoryW(pathOf(candidate).c_str(), nullptr)) return candidate;
    }
    return {};
}
#else
void removeTree(const std::string& path) {
    struct stat st;
    // lstat, not stat, so a symbolic link is unlinked as a file and its target is left alone.
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // Restores owner rights first so that a folder a test made read-only can be listed and
    // emptied.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") removeTree(path + "/" + name);
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

std::string makeTempFolder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp needs the six trailing X characters and
    // replaces them in place.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}
#endif

// Binding to port 0 lets the system choose a port, and getsockname reads it back; the socket is
// closed before returning, so the port is only known to have been free.
int freeLoopbackPort() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) return 0;
    int len = sizeof(sockaddr_in);
#else
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    socklen_t len = sizeof(sockaddr_in);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    // If bind fails, getsockname is skipped and port stays 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
#ifdef _WIN32
    closesocket(fd);
#else
    close(fd);
#endif
    return port;
}

void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetEnv(const std::string& name) {
#ifdef _WIN32
    _putenv_s(name.c_str(), "");
#else
    unsetenv(name.c_str());
#endif
}

std::string md5Of(const std::string& bytes) {
    return md5HexOf(bytes.data(), bytes.size());
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that becomes true just at the limit
    // still returns true; it is polled about every 5 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string randomBytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes each run; each byte is the low 8 bits of one draw, so n =
    // 3 uses three draws.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Passes 0.03 to the scheduler's tick between checks.
        Scheduler::instance()->tick(0.03f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace veltrano::test
