#pragma once
// The proxy the system's settings name for an address, for transfers that launcher.cfg leaves to
// the system.

#include <string>

namespace veltrano {

struct SystemProxy {
    // False: the HTTP library applies the system's rules itself (the proxy environment variables);
    // proxy then only names, for log lines, the proxy those variables give.
    bool decided = false;
    std::string proxy;  // when decided: "" for a direct connection, else the proxy's URL
};

// On Windows the current user's Internet settings (a fixed proxy with its bypass list, or an
// automatic configuration script); elsewhere the environment.
SystemProxy systemProxyFor(const std::string& url);

// The pieces of the Windows settings, kept portable so that every build tests them.

// "host:port" or a list such as "http=a:3128;https=b:3128;socks=c:1080" to the proxy URL for a
// scheme ("http" or "https"); "" when the list names none for it.
std::string proxyFromList(const std::string& list, const std::string& scheme);
// Whether host is in a bypass list: entries separated by ";" or blanks, "*" matching any run of
// characters, case ignored, and "<local>" for any name without a dot.
bool proxyBypassed(const std::string& host, const std::string& bypassList);
// The scheme ("http", "https", ...) and the host of an address, lowercase; empty when absent.
std::string urlScheme(const std::string& url);
std::string urlHost(const std::string& url);
// The proxy's URL without a user name or password, for log lines.
std::string proxyForLog(const std::string& proxy);

}  // namespace veltrano
