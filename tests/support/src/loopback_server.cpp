/*
 * Accepts loopback connections on one thread and runs the session callback on each in turn. The
 * accept loop and the waiting helpers for sessions all go through waitReadable(), which also polls
 * a stop pipe; the destructor writes a byte to that pipe and joins the thread. The byte is never
 * read, so it ends later waits as well.
 */
#include <vca_test/loopback_server.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vca_test {

LoopbackServer::LoopbackServer(Session session, int backlog):
    m_session(std::move(session))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || ::pipe2(m_stopPipe, O_CLOEXEC) != 0
        || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listener, backlog) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // The port stays 0 and no thread starts; the destructor closes whatever was opened.
        return;
    }
    m_port = ntohs(address.sin_port);
    // Started last, because run() uses the listener and the stop pipe at once.
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer()
{
    if (m_thread.joinable())
    {
        const char stop = 's';
        [[maybe_unused]] const auto written = ::write(m_stopPipe[1], &stop, 1);
        m_thread.join();
    }
    for (const int fd: {m_listener, m_stopPipe[0], m_stopPipe[1]})
    {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string LoopbackServer::httpBase() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

LoopbackServer::Wait LoopbackServer::waitReadable(int fd, std::chrono::milliseconds timeout) const
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0)
        return Wait::timedOut;
    // Stop wins when both are ready. A hang-up also counts as readable, and the caller's recv then
    // reports it.
    return (fds[1].revents != 0) ? Wait::stopped : Wait::readable;
}

bool LoopbackServer::pause(std::chrono::milliseconds duration) const
{
    // poll() ignores a negative descriptor, so only the stop pipe can make this wait return
    // readiness.
    return waitReadable(-1, duration) == Wait::timedOut;
}

std::string LoopbackServer::readRequestHead(
    int fd, std::chrono::milliseconds timeout, std::size_t limit) const
{
    std::string received;
    while (received.find("\r\n\r\n") == std::string::npos)
    {
        if (received.size() >= limit || waitReadable(fd, timeout) != Wait::readable)
            return {};
        char chunk[4096];
        const ssize_t count = ::recv(fd, chunk, sizeof(chunk), 0);
        if (count <= 0)
            return {};
        received.append(chunk, static_cast<std::size_t>(count));
    }
    // May hold more than the head, such as the start of a body that came in the same piece.
    return received;
}

void LoopbackServer::holdOpen(int fd) const
{
    char chunk[1024];
    while (waitReadable(fd) == Wait::readable && ::recv(fd, chunk, sizeof(chunk), 0) > 0)
    {
    }
}

bool LoopbackServer::writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE.
        const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

void LoopbackServer::finishAnswer(int fd)
{
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof(drain), MSG_DONTWAIT) > 0)
    {
    }
}

void LoopbackServer::run()
{
    // A time-out of -1 makes poll() wait without limit.
    while (waitReadable(m_listener, std::chrono::milliseconds(-1)) == Wait::readable)
    {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Counted before the session runs, so acceptedConnections() includes the connection being
        // served.
        ++m_accepted;
        m_session(*this, connection);
        ::close(connection);
    }
}

} // namespace vca_test
