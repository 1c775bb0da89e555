#include "platform/SystemProxy.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(SystemProxy, ProxyListGivesTheSchemesEntry) {
    const struct {
        const char* list;
        const char* scheme;
        const char* proxy;
    } rows[] = {
        {"proxy.test:3128", "https", "http://proxy.test:3128"},
        {"http=a.test:1;https=b.test:2", "https", "http://b.test:2"},
        {"http=a.test:1;https=b.test:2", "http", "http://a.test:1"},
        {"HTTP=a.test:1 socks=c.test:1080", "http", "http://a.test:1"},
        {"socks=c.test:1080", "http", ""},
        {"https=socks5h://c.test:1080", "https", "socks5h://c.test:1080"},
        {"http=a.test:1;fallback.test:8080", "https", "http://fallback.test:8080"},
        {"", "http", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(proxyFromList(row.list, row.scheme), row.proxy) << row.list;
}

TEST(SystemProxy, BypassListMatchesHostsLikeTheInternetOptions) {
    const struct {
        const char* host;
        const char* list;
        bool bypassed;
    } rows[] = {
        {"intranet", "<local>", true},
        {"updates.example.test", "<local>", false},
        {"updates.example.test", "*.example.test", true},
        {"example.test", "*.example.test", false},
        {"Updates.Example.TEST", "*.example.test", true},
        {"10.1.2.3", "localhost;10.*", true},
        {"127.0.0.1", "localhost; 127.0.0.1 ;<local>", true},
        {"cdn.example.test", "https://*.example.test", true},
        {"cdn.example.test", "cdn.*.org", false},
        {"cdn.example.test", "", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(proxyBypassed(row.host, row.list), row.bypassed) << row.host << " in " << row.list;
}

TEST(SystemProxy, AddressPieces) {
    EXPECT_EQ(urlHost("https://user:pw@CDN.example.test:8443/a?b"), "cdn.example.test");
    EXPECT_EQ(urlHost("http://[::1]:8080/x"), "::1");
    EXPECT_EQ(urlScheme("HTTPS://x"), "https");
    EXPECT_EQ(proxyForLog("http://user:secret@proxy.test:3128"), "http://proxy.test:3128");
    EXPECT_EQ(proxyForLog("socks5h://proxy.test:1080"), "socks5h://proxy.test:1080");
}

}  // namespace
}  // namespace veltrano
