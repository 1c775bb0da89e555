#include <cstdlib>

#include "platform/SystemProxy.h"

namespace veltrano {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

SystemProxy systemProxyFor(const std::string& url) {
    // libcurl reads these variables itself, no_proxy included; this only names the proxy for logs,
    // in libcurl's order (http_proxy has no upper-case form there).
    const std::string scheme = urlScheme(url);
    std::string proxy;
    if (scheme == "http") {
        proxy = variable("http_proxy");
    } else if (scheme == "https") {
        proxy = variable("https_proxy");
        if (proxy.empty()) proxy = variable("HTTPS_PROXY");
    }
    if (proxy.empty()) proxy = variable("all_proxy");
    if (proxy.empty()) proxy = variable("ALL_PROXY");
    return {false, proxy};
}

}  // namespace veltrano
