#pragma once

// The main thread's wait: for SIGINT or SIGTERM, for a wake-up from another thread, or for a
// deadline. The signals are blocked in every thread (block them before any thread starts)
// and read from a signalfd, so that they never interrupt a call inside the plugin.

#include <chrono>
#include <optional>

namespace vca_host {

class EndSignals
{
public:
    // Blocks SIGINT and SIGTERM in the calling thread and the threads it starts later.
    EndSignals();
    ~EndSignals();
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

    enum class Woken
    {
        signal, //< SIGINT or SIGTERM arrived.
        wakeUp, //< wakeUp() was called.
        deadline,
    };
    Woken wait(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Any thread.
    void wakeUp();
    // The calling thread gets SIGINT and SIGTERM again, with their usual effect.
    void unblock();

private:
    int m_signalFd = -1;
    int m_eventFd = -1;
};

} // namespace vca_host
