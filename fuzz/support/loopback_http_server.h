#pragma once

// A server on a loopback port that answers every request it reads with the next of a list of
// raw answers, byte for byte, then closes that connection; with no answers left it closes
// connections at once. It records each request head with its answer. One thread, waits
// bounded, so that a fuzz input cannot hold it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vca_test/loopback_server.h>

namespace vca_fuzz {

class LoopbackHttpServer
{
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return m_server.port(); }

    struct Exchange
    {
        std::string request; //< The request head, its blank line included.
        std::string answer; //< What it was answered with; empty when none was left.
    };

    // Replaces the answers still to be given and forgets the recorded exchanges.
    void serve(std::vector<std::string> answers);
    std::vector<Exchange> exchanges() const;

private:
    void answer(vca_test::LoopbackServer& server, int connection);
    std::string nextAnswer(const std::string& request);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_answers; //< Given from the front.
    std::size_t m_nextAnswer = 0;
    std::vector<Exchange> m_exchanges;
    vca_test::LoopbackServer m_server; //< Last: its sessions use the members above.
};

} // namespace vca_fuzz
