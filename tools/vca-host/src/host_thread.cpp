/*
 * Runs a function on a POSIX thread with a fixed stack size and joins it once, with m_started
 * telling whether a join is still due. A second start() needs a join() first, because it
 * overwrites m_thread.
 */
#include "host_thread.h"

#include <cstring>
#include <memory>
#include <utility>

namespace vca_host {

HostThread::~HostThread()
{
    join();
}

// The source gives up its claim, so its destructor does not join the same thread again.
HostThread::HostThread(HostThread&& other) noexcept:
    m_thread(other.m_thread),
    m_started(std::exchange(other.m_started, false))
{
}

bool HostThread::start(std::function<void()> body, std::string* error)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const int result = pthread_create(&m_thread, &attributes, &HostThread::run, owned.get());
    pthread_attr_destroy(&attributes);
    if (result != 0)
    {
        *error = std::strerror(result);
        return false;
    }
    // Until creation has succeeded, the unique_ptr frees the function on failure; afterwards run()
    // does.
    owned.release(); //< The thread's now.
    m_started = true;
    return true;
}

void HostThread::join()
{
    if (m_started)
        pthread_join(m_thread, nullptr);
    m_started = false;
}

void* HostThread::run(void* body)
{
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}

} // namespace vca_host
