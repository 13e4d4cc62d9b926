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

#include <vca_test/loopback_server.h>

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
        m_gap(gap),
        m_server([this](vca_test::LoopbackServer& server, int connection) { serve(server, connection); })
    {
    }

    std::uint16_t port() const { return m_server.port(); }
    int bytesDripped() const { return m_dripped; }
    // True once the client closed the dripping connection while it was still being sent.
    bool clientGaveUp() const { return m_clientGaveUp; }

private:
    void serve(vca_test::LoopbackServer& server, int fd)
    {
        if (server.readRequestHead(fd, 10s).empty())
            return;
        if (m_served++ == 0)
            drip(server, fd);
        else
            vca_test::LoopbackServer::writeAll(
                fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    void drip(vca_test::LoopbackServer& server, int fd)
    {
        if (!vca_test::LoopbackServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"))
            return;
        for (;;)
        {
            // Readable here means closed by the client: it sends nothing more on this exchange.
            const auto wait = server.waitReadable(fd, m_gap);
            if (wait == vca_test::LoopbackServer::Wait::stopped)
                return;
            if (wait == vca_test::LoopbackServer::Wait::readable)
            {
                char byte = 0;
                m_clientGaveUp = ::recv(fd, &byte, 1, 0) <= 0;
                return;
            }
            if (!vca_test::LoopbackServer::writeAll(fd, "x"))
                return;
            ++m_dripped;
        }
    }

    std::chrono::milliseconds m_gap;
    int m_served = 0; //< On the server's thread only.
    std::atomic<int> m_dripped{0};
    std::atomic<bool> m_clientGaveUp{false};
    vca_test::LoopbackServer m_server; //< Last: its sessions use the members above.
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
