#pragma once

// A loopback port for tests of clients, bound for as long as it lives, so that no other program
// takes it meanwhile.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vca_test {

// A loopback socket bound to an ephemeral port. Not listening, connecting to it is refused;
// listening, it queues connections that nobody accepts, so a test can see whether any client
// connected.
class LoopbackPort
{
public:
    explicit LoopbackPort(bool listening)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
            && (!listening || ::listen(m_socket, 8) == 0)
            && ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        {
            m_port = ntohs(address.sin_port);
        }
    }
    ~LoopbackPort()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    std::uint16_t port() const { return m_port; }
    // Accepts and closes a queued connection, so that each check sees only new ones.
    bool takePendingConnection() const
    {
        pollfd fd{m_socket, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            return false;
        const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            ::close(connection);
        return true;
    }

private:
    int m_socket = -1;
    std::uint16_t m_port = 0;
};

} // namespace vca_test
