// The bound of one CGI exchange through the built plugin: a web server on the camera's address
// that drips its answer a byte at a time, each byte well within the wait for body data, ends
// the exchange 30 s after its request, not when the body ends (1 MiB at that pace: weeks).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;
using Clock = std::chrono::steady_clock;

// A loopback web server: the first connection gets a head announcing a large body and then a
// byte every `gap`; every later connection gets status 500 at once.
class DrippingServer
{
public:
    explicit DrippingServer(std::chrono::milliseconds gap):
        m_gap(gap)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }

    ~DrippingServer()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }
    int bytesDripped() const { return m_dripped; }
    // True once the client closed the dripping connection while it was still being sent.
    bool clientGaveUp() const { return m_clientGaveUp; }

private:
    bool readable(int fd, std::chrono::milliseconds timeout) const
    {
        const auto deadline = Clock::now() + timeout;
        while (!m_stopping && Clock::now() < deadline)
        {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0)
                return true;
        }
        return false;
    }

    static bool send(int fd, std::string_view bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    bool readRequestHead(int fd) const
    {
        std::string received;
        while (received.find("\r\n\r\n") == std::string::npos)
        {
            char chunk[1024];
            if (!readable(fd, 10s))
                return false;
            const ssize_t count = ::recv(fd, chunk, sizeof(chunk), 0);
            if (count <= 0)
                return false;
            received.append(chunk, static_cast<std::size_t>(count));
        }
        return true;
    }

    void drip(int fd)
    {
        if (!send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"))
            return;
        while (!m_stopping)
        {
            // Readable here means closed by the client: it sends nothing more on this exchange.
            if (readable(fd, m_gap))
            {
                char byte = 0;
                m_clientGaveUp = ::recv(fd, &byte, 1, 0) <= 0;
                return;
            }
            if (!send(fd, "x"))
                return;
            ++m_dripped;
        }
    }

    void run()
    {
        for (int served = 0; !m_stopping;)
        {
            if (!readable(m_listener, 100ms))
                continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (readRequestHead(fd))
            {
                if (served++ == 0)
                    drip(fd);
                else
                    send(fd,
                        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: "
                        "close\r\n\r\n");
            }
            ::close(fd);
        }
    }

    std::chrono::milliseconds m_gap;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_dripped{0};
    std::atomic<bool> m_clientGaveUp{false};
    std::thread m_thread;
};

class ManagerExchangeBoundTest: public ManagerTest
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(loadPlugin()); }
};

TEST_F(ManagerExchangeBoundTest, DrippedAnswerEndsTheStartsExchangeThirtySecondsAfterItsRequest)
{
    // Each byte comes well within the 5 s wait for body data.
    DrippingServer server(1s);
    ASSERT_NE(server.port(), 0);
    ManagerPtr manager = obtainManager("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_NE(manager, nullptr);

    const auto started = Clock::now();
    EXPECT_EQ(start(manager.get(), {kMotionId}), Error::networkError);
    const auto elapsed = Clock::now() - started;

    EXPECT_EQ(countMatching("Failed to get VCA-camera analytic rules\\.$"), 1U);
    EXPECT_GE(elapsed, 30s);
    EXPECT_LT(elapsed, 90s) << "the exchange was not bounded in total";
    EXPECT_TRUE(server.clientGaveUp()) << "the body ended before the client gave up";
    EXPECT_GE(server.bytesDripped(), 10);
}

} // namespace
} // namespace manager_test
