#include <vek/network/socket_address.h>

#include <cstdio>
#include <string_view>

namespace vek::network {

// No std::make_shared or std::to_string in this library: their inline statics would be
// STB_GNU_UNIQUE symbols, which mark it NODELETE, and dlclose would not unload it.

namespace {

constexpr std::size_t kMaxPortDigits = 5;

// Decimal digits only, 0 to 65535; anything else gives 0.
std::uint16_t parsePort(std::string_view text)
{
    if (text.empty() || text.size() > kMaxPortDigits)
        return 0;
    unsigned int value = 0;
    for (const char c: text)
    {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned int>(c - '0');
    }
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

} // namespace

const HostAddress HostAddress::anyHost{"0.0.0.0"};
const HostAddress HostAddress::localhost{"127.0.0.1"};

HostAddress::HostAddress(std::string text):
    m_text(std::move(text))
{
}

SocketAddress::SocketAddress(HostAddress address, std::uint16_t port):
    m_address(std::move(address)),
    m_port(port)
{
}

SocketAddress::SocketAddress(const QString& text):
    SocketAddress(text.toStdString())
{
}

SocketAddress::SocketAddress(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
    {
        m_address = HostAddress(text);
        return;
    }
    m_address = HostAddress(text.substr(0, colon));
    m_port = parsePort(std::string_view(text).substr(colon + 1));
}

std::string SocketAddress::toString() const
{
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned int>(m_port));
    return m_address.toString() + ':' + port;
}

} // namespace vek::network
