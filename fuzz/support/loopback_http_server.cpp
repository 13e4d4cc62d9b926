/*
 * Plays back a script of raw answers: serve() loads the list, the callback given to m_server reads
 * one request head per connection and takes the next answer through nextAnswer(), and exchanges()
 * copies out the record. The list, its position and the record sit behind m_mutex, because the
 * callback and the caller both use them.
 */
#include "loopback_http_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vca_fuzz {

namespace {

// A client sends its request at once; these bound what a stuck one can cost.
constexpr std::chrono::milliseconds kRequestWait(2000);
constexpr std::size_t kMaxRequestHead = 64 * 1024;

} // namespace

LoopbackHttpServer::LoopbackHttpServer():
    m_server([this](vca_test::LoopbackServer& server, int connection) { answer(server, connection); })
{
    if (!m_server.isRunning())
    {
        std::perror("loopback server");
        std::abort();
    }
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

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
    // One lock covers the choice and the record, so exchanges stay in the order answers were
    // taken.
    const std::lock_guard lock(m_mutex);
    std::string answer;
    if (m_nextAnswer < m_answers.size())
        answer = m_answers[m_nextAnswer++];
    m_exchanges.push_back({request, answer});
    return answer;
}

void LoopbackHttpServer::answer(vca_test::LoopbackServer& server, int connection)
{
    const std::string head = server.readRequestHead(connection, kRequestWait, kMaxRequestHead);
    // An empty head uses up no answer and leaves no exchange.
    if (head.empty())
        return;
    if (vca_test::LoopbackServer::writeAll(connection, nextAnswer(head)))
        vca_test::LoopbackServer::finishAnswer(connection);
}

} // namespace vca_fuzz
