/*
 * Parses the pieces of proxy settings as plain strings: the scheme and host of a URL, a proxy list
 * keyed by scheme, a bypass list with "*" wildcards and "<local>", and a proxy URL with its
 * credentials removed for logs. The split and trim helpers turn lists into non-empty trimmed
 * entries, and names are lowercased before they are compared.
 */
#include "platform/SystemProxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace veltrano {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    // Only spaces and tabs count as blank here.
    const size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return {};
    return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

std::vector<std::string> splitAny(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    size_t from = 0;
    // from can reach size after a trailing separator; the empty tail is then dropped, so "a;;b;"
    // split on ";" yields {"a", "b"}.
    while (from <= text.size()) {
        const size_t at = text.find_first_of(separators, from);
        const std::string part =
            trim(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (!part.empty()) parts.push_back(part);
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return parts;
}

bool wildcardMatch(const char* pattern, const char* text) {
    // Iterative, with one back-tracking point: patterns come from the user's settings.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern == *text) {
            ++pattern;
            ++text;
        } else if (star) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// What follows "scheme://" and precedes the path.
std::string authority(const std::string& url) {
    const size_t sep = url.find("://");
    const size_t from = sep == std::string::npos ? 0 : sep + 3;
    // Without "://" the authority starts at 0; it ends at the first "/", "?" or "#".
    const size_t end = url.find_first_of("/?#", from);
    return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

std::string urlScheme(const std::string& url) {
    const size_t sep = url.find("://");
    return sep == std::string::npos ? std::string() : lower(url.substr(0, sep));
}

std::string urlHost(const std::string& url) {
    std::string host = authority(url);
    // User info up to the last "@" is dropped, so "u:p@host" keeps "host".
    if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    // A bracketed IPv6 literal keeps its colons: "[::1]:8080" gives "::1".
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        return lower(host.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    // Otherwise the first colon starts the port: "Example.TEST:443" gives "example.test".
    if (const size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    return lower(host);
}

std::string proxyFromList(const std::string& list, const std::string& scheme) {
    std::string plain;
    for (const std::string& entry : splitAny(list, "; ")) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (plain.empty()) plain = entry;
            continue;
        }
        if (lower(trim(entry.substr(0, eq))) == scheme) {
            const std::string proxy = trim(entry.substr(eq + 1));
            if (!proxy.empty()) return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
        }
    }
    if (plain.empty()) return {};
    return plain.find("://") == std::string::npos ? "http://" + plain : plain;
}

bool proxyBypassed(const std::string& host, const std::string& bypassList) {
    const std::string name = lower(host);
    for (const std::string& entry : splitAny(bypassList, "; \t\r\n")) {
        const std::string pattern = lower(entry);
        if (pattern == "<local>") {
            if (name.find('.') == std::string::npos && name.find(':') == std::string::npos) return true;
            continue;
        }
        // An entry may carry a scheme ("https://*.example.test"); the host decides alone here.
        const std::string hostPattern = pattern.find("://") == std::string::npos ? pattern : urlHost(pattern);
        if (wildcardMatch(hostPattern.c_str(), name.c_str())) return true;
    }
    return false;
}

std::string proxyForLog(const std::string& proxy) {
    const size_t sep = proxy.find("://");
    const size_t from = sep == std::string::npos ? 0 : sep + 3;
    const size_t at = proxy.find('@', from);
    const size_t slash = proxy.find('/', from);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return proxy;
    return proxy.substr(0, from) + proxy.substr(at + 1);
}

}  // namespace veltrano
