// Without "proxy" in launcher.cfg, transfers follow the proxy environment variables.

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "support/TestEnv.h"
#include "support/TestProxy.h"

namespace veltrano::test {
namespace {

TEST(SystemProxyTest, EnvironmentVariablesChooseTheProxy) {
    TestEnv env;
    TempFolder web;
    writeFile(web.file("page.txt"), "hello page");
    DevServer server;
    ASSERT_TRUE(server.start({.root = web.path()})) << server.error();
    TestProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    TransferSettingsScope system({});

    setEnv("http_proxy", proxy.url());
    unsetEnv("no_proxy");
    EXPECT_EQ(transfer(server.url("/page.txt")).body, "hello page");
    EXPECT_EQ(proxy.requests().size(), 1u);

    setEnv("no_proxy", "127.0.0.1");
    EXPECT_EQ(transfer(server.url("/page.txt")).body, "hello page");
    unsetEnv("no_proxy");
    unsetEnv("http_proxy");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(server.requestCount("/page.txt"), 2);
}

}  // namespace
}  // namespace veltrano::test
