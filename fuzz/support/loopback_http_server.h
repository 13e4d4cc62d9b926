#pragma once

// A server on a loopback port that answers every request it reads with the next of a list of
// raw answers, byte for byte, then closes that connection; with no answers left it closes
// connections at once. It records each request head with its answer. One thread, waits
// bounded, so that a fuzz input cannot hold it.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vca_fuzz {

class LoopbackHttpServer
{
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }

    struct Exchange
    {
        std::string request; //< The request head, its blank line included.
        std::string answer; //< What it was answered with; empty when none was left.
    };

    // Replaces the answers still to be given and forgets the recorded exchanges.
    void serve(std::vector<std::string> answers);
    std::vector<Exchange> exchanges() const;

private:
    void run();
    void answer(int connection);
    std::string nextAnswer(const std::string& request);

    int m_listener = -1;
    int m_stopPipe[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_answers; //< Given from the front.
    std::size_t m_nextAnswer = 0;
    std::vector<Exchange> m_exchanges;
};

} // namespace vca_fuzz
