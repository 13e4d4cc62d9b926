#pragma once

// A host thread that calls into the plugin (a start, a stop), with a stack of its own size:
// a run starts every camera on a thread of its own, so there may be hundreds of them, and the
// usual 8 MiB reservation each would exhaust a 32-bit address space.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace vca_host {

class HostThread
{
public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::size_t kStackBytes = 8 * 1024 * 1024; //< The sanitizers' frames are large.
#else
    static constexpr std::size_t kStackBytes = 1024 * 1024;
#endif

    HostThread() = default;
    ~HostThread(); //< Joins a thread not joined yet.
    HostThread(HostThread&& other) noexcept;
    HostThread& operator=(HostThread&&) = delete;
    HostThread(const HostThread&) = delete;

    // Runs `body` on a new thread; false, with `error` set, when the system has none to give.
    bool start(std::function<void()> body, std::string* error);
    bool joinable() const
    {
        return m_started;
    }
    void join();

private:
    static void* run(void* body);

    pthread_t m_thread{};
    bool m_started = false;
};

} // namespace vca_host
