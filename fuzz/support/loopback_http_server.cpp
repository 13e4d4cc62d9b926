#include "loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vca_fuzz {

namespace {

// A client sends its request at once; these bound what a stuck one can cost.
constexpr int kRequestWaitMs = 2000;
constexpr std::size_t kMaxRequestHead = 64 * 1024;

bool waitReadable(int fd, int stopFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    return ::poll(fds, 2, timeoutMs) > 0 && fds[1].revents == 0;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listener < 0 || ::pipe2(m_stopPipe, O_CLOEXEC) != 0
        || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("loopback server");
        std::abort();
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    const char stop = 's';
    [[maybe_unused]] const auto written = ::write(m_stopPipe[1], &stop, 1);
    m_thread.join();
    for (const int fd: {m_listener, m_stopPipe[0], m_stopPipe[1]})
        ::close(fd);
}

void LoopbackHttpServer::serve(std::vector<std::string> answers)
{
    const std::lock_guard lock(m_mutex);
    m_answers = std::move(answers);
    m_nextAnswer = 0;
    m_exchanges.clear();
}

std::vector<LoopbackHttpServer::Exchange> LoopbackHttpServer::exchanges() const
{
    const std::lock_guard lock(m_mutex);
    return m_exchanges;
}

std::string LoopbackHttpServer::nextAnswer(const std::string& request)
{
    const std::lock_guard lock(m_mutex);
    std::string answer;
    if (m_nextAnswer < m_answers.size())
        answer = m_answers[m_nextAnswer++];
    m_exchanges.push_back({request, answer});
    return answer;
}

void LoopbackHttpServer::run()
{
    while (waitReadable(m_listener, m_stopPipe[0], -1))
    {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        answer(connection);
        ::close(connection);
    }
}

void LoopbackHttpServer::answer(int connection)
{
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead)
    {
        if (!waitReadable(connection, m_stopPipe[0], kRequestWaitMs))
            return;
        char chunk[4096];
        const ssize_t count = ::recv(connection, chunk, sizeof(chunk), 0);
        if (count <= 0)
            return;
        head.append(chunk, static_cast<std::size_t>(count));
    }
    const std::string bytes = nextAnswer(head);
    std::string_view rest(bytes);
    while (!rest.empty())
    {
        const ssize_t count = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (count <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    // End of the answer: the client sees the close right behind its last byte. Bytes it sent
    // meanwhile are read first, so that the close is no reset that could discard the answer.
    ::shutdown(connection, SHUT_WR);
    char drain[4096];
    while (::recv(connection, drain, sizeof(drain), MSG_DONTWAIT) > 0)
    {
    }
}

} // namespace vca_fuzz
