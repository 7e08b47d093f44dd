// Which hosts count as this machine or its local network by their form alone.
#include "core/LKLocalNetworkCheck.h"

#include <gtest/gtest.h>
#include <optional>

TEST(LocalNetworkCheckTest, HostsByTheirForm)
{
    struct Case {
        const char* host;
        std::optional<bool> local;
    } cases[] = {
        {"127.0.0.1", true}, {"127.1", true}, {"0x7f.0.0.1", true}, {"0", true}, {"0.0.0.0", true},
        {"10.1.2.3", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.0.1", true}, {"169.254.169.254", true}, {"100.64.0.1", true}, {"8.8.8.8", false},
        {"[::1]", true}, {"::", true}, {"fe80::1", true}, {"fd00::1", true}, {"::ffff:127.0.0.1", true},
        {"2001:4860:4860::8888", false}, {"localhost", true}, {"LOCALHOST.", true}, {"a.localhost", true},
        {"intranet", true}, {"printer.lan", true}, {"box.home.arpa", true}, {"", true},
        {"example.com", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LKLocalNetworkCheck::isLocalNetworkHost(QString::fromLatin1(c.host)), c.local) << c.host;
}
