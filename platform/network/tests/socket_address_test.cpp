/*
 * Checks how a "host:port" text is split into a SocketAddress and how an address turns back into
 * text. Each row of a table goes through both the QString and the std::string constructor, which
 * must agree.
 */
#include <string>

#include <gtest/gtest.h>

#include <QtCore/QString>

#include <vek/network/socket_address.h>

using namespace vek::network;

TEST(SocketAddressTest, ParsesHostAndPort)
{
    struct Case
    {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* reason;
    };
    const Case cases[] = {
        {"10.0.0.5:40000", "10.0.0.5", 40000, "address and port"},
        {"camera.local:65535", "camera.local", 65535, "host name, largest port"},
        {"localhost:080", "localhost", 80, "leading zero"},
        {"camera", "camera", 0, "no port"},
        {"camera:", "camera", 0, "empty port"},
        {"camera:65536", "camera", 0, "port over 65535"},
        {"camera:-1", "camera", 0, "signed port"},
        {"camera:8o", "camera", 0, "not a number"},
        {"camera:100000", "camera", 0, "six digits"},
        {":80", "", 80, "empty host stays empty (never any host)"},
    };
    for (const auto& c: cases)
    {
        const SocketAddress fromQString{QString::fromUtf8(c.text)};
        const SocketAddress fromString{std::string(c.text)};
        EXPECT_EQ(fromQString.address().toString(), c.host) << c.reason << ": " << c.text;
        EXPECT_EQ(fromQString.port(), c.port) << c.reason << ": " << c.text;
        // Here the port alone decides: "camera:65536" keeps its host but is null, because its port
        // falls to 0, while ":80" has an empty host and is not null.
        EXPECT_EQ(fromQString.isNull(), c.port == 0) << c.reason << ": " << c.text;
        EXPECT_EQ(fromString, fromQString) << c.reason << ": " << c.text;
    }

    const SocketAddress any(HostAddress::anyHost, 0);
    EXPECT_TRUE(any.isNull());
    // A default-constructed address stands for any host with port 0, hence the text below.
    EXPECT_EQ(any, SocketAddress());
    EXPECT_EQ(any.toString(), "0.0.0.0:0");
    EXPECT_EQ(SocketAddress(HostAddress::localhost, 9999).toString(), "127.0.0.1:9999");
}
