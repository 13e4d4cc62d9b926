#pragma once

#include <cstdint>
#include <string>

#include <QtCore/QString>

namespace vek::network {

class HostAddress
{
public:
    static const HostAddress anyHost; //< 0.0.0.0
    static const HostAddress localhost; //< 127.0.0.1

    HostAddress() = default; //< Same as anyHost.
    // An IPv4 address in dotted form or a host name, resolved when a socket connects.
    explicit HostAddress(std::string text);

    const std::string& toString() const { return m_text; }
    friend bool operator==(const HostAddress&, const HostAddress&) = default;

private:
    std::string m_text = "0.0.0.0";
};

class SocketAddress
{
public:
    SocketAddress() = default; //< anyHost, port 0.
    SocketAddress(HostAddress address, std::uint16_t port);
    // "host:port". A text without a port, or with one that is not a number from 0 to 65535,
    // gives port 0 (isNull()).
    explicit SocketAddress(const QString& text);
    explicit SocketAddress(const std::string& text);

    const HostAddress& address() const { return m_address; }
    std::uint16_t port() const { return m_port; }
    bool isNull() const { return m_port == 0; }
    std::string toString() const; //< "host:port"

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

private:
    HostAddress m_address;
    std::uint16_t m_port = 0;
};

} // namespace vek::network
