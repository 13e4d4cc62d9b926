#pragma once

// The one loopback server of the tests, fuzz targets and benchmarks: a listener on an ephemeral
// port of 127.0.0.1 whose connections are served one at a time, on the server's thread, by a
// session; the connection closes when the session returns. Every wait of a session ends when
// the server stops, so that no session can hold up the server's destruction.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vca_test {

class LoopbackServer
{
public:
    enum class Wait
    {
        readable,
        timedOut,
        stopped,
    };
    using Session = std::function<void(LoopbackServer& server, int connection)>;

    // Not running (port() 0) when the port cannot be had.
    explicit LoopbackServer(Session session, int backlog = 16);
    ~LoopbackServer(); //< Stops the sessions' waits and joins the server's thread.
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool isRunning() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT"
    std::string httpBase() const;
    int acceptedConnections() const { return m_accepted; }

    // For sessions: waits for `fd` to become readable, or for the server to stop.
    Wait waitReadable(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Pauses a session without holding up the server's stop: false when it stopped.
    bool pause(std::chrono::milliseconds duration) const;
    // Reads up to the end of a request head ("\r\n\r\n"), at most `limit` bytes, each piece
    // within `timeout`; the head, or empty when the client closed, was silent or sent more.
    std::string readRequestHead(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(60),
        std::size_t limit = 64 * 1024) const;
    // Keeps the connection open, silent, until the client closes it or the server stops.
    void holdOpen(int fd) const;

    static bool writeAll(int fd, std::string_view bytes);
    // Ends an answer: the client sees the close right behind the last byte; what it sent
    // meanwhile is read first, so that the close is no reset that could discard the answer.
    static void finishAnswer(int fd);

private:
    void run();

    Session m_session;
    int m_listener = -1;
    int m_stopPipe[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::atomic<int> m_accepted = 0;
    std::thread m_thread;
};

} // namespace vca_test
