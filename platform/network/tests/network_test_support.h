#pragma once

// What the network library's tests share: a probe's thread to run work on, and a loopback
// listener made with plain POSIX sockets.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vek/network/aio/basic_pollable.h>
#include <vek/network/socket_address.h>

namespace network_test {

using namespace std::chrono_literals;

inline constexpr auto kGenerous = 10s;

// Runs `work` on the thread of `probe` and waits for it. `probe` is a pollable that nothing
// else stops, so the post cannot be cancelled.
inline void runOn(vek::network::aio::BasicPollable& probe, std::function<void()> work)
{
    std::promise<void> done;
    auto finished = done.get_future();
    probe.post(
        [&]
        {
            work();
            done.set_value();
        });
    ASSERT_EQ(finished.wait_for(kGenerous), std::future_status::ready) << "the I/O thread stalled";
}

// A loopback listener on an ephemeral port, with plain POSIX sockets.
class Listener
{
public:
    // `backlog` < 0: bound but not listening, so connects are refused.
    explicit Listener(int backlog = 8)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || (backlog >= 0 && listen(m_fd, backlog) != 0)
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        for (const int fd: m_clients)
            close(fd);
        close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return m_port; }
    vek::network::SocketAddress address() const
    {
        return vek::network::SocketAddress(vek::network::HostAddress::localhost, m_port);
    }

    // The next accepted connection, or -1 when none comes in time.
    int accept()
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1)
            return -1;
        return ::accept(m_fd, nullptr, nullptr);
    }

    // Fills the accept queue of a listener made with backlog 0, so that a further connect
    // gets no answer to its SYN.
    void fillBacklog()
    {
        for (int i = 0; i < 2; ++i)
        {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(m_port);
            // Non-blocking: in progress, or queued; the outcome is not of interest here.
            [[maybe_unused]] const int started =
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_clients.push_back(fd);
        }
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
};

inline bool sendAll(int fd, const std::string& data)
{
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// True when the peer of `fd` closed its end within the bound.
inline bool peerClosed(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1)
        return false;
    char byte = 0;
    return recv(fd, &byte, 1, 0) == 0;
}

} // namespace network_test
