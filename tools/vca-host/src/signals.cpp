/*
 * Lets a thread sleep in poll until a signal, a wakeUp() or the deadline ends the wait. The
 * constructor opens a signalfd and an eventfd; wakeUp() writes to the second, and wait() reads
 * whichever is ready.
 */
#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>

namespace vca_host {

namespace {

sigset_t endSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

EndSignals::EndSignals()
{
    const sigset_t stopSignals = endSignalSet();
    // Blocked first: an unblocked signal would take its usual effect instead of staying pending
    // for the signalfd.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    m_signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    m_eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EndSignals::~EndSignals()
{
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    if (m_eventFd >= 0)
        ::close(m_eventFd);
}

EndSignals::Woken EndSignals::wait(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    for (;;)
    {
        int timeoutMs = -1;
        if (deadline)
        {
            // Rounded up, as 0.4 ms cut to 0 would report the deadline early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Woken::deadline;
            // The cap keeps the value within int; the loop waits again for the rest.
            timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1'000'000));
        }
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_eventFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return Woken::signal; //< Cannot wait any more: end as if asked to.
        if (ready <= 0)
            continue;
        // Looked at first, so a signal wins over a wake-up, which stays counted for the next wait.
        if (fds[0].revents & POLLIN)
        {
            signalfd_siginfo info{};
            if (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                return Woken::signal;
        }
        if (fds[1].revents & POLLIN)
        {
            std::uint64_t count = 0;
            if (::read(m_eventFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
                return Woken::wakeUp;
        }
    }
}

void EndSignals::unblock()
{
    // A signal still pending is delivered to this thread on unblocking.
    const sigset_t stopSignals = endSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

void EndSignals::wakeUp()
{
    const std::uint64_t one = 1;
    // The count persists, so a wake-up before wait() is not lost, and several merge into one.
    [[maybe_unused]] const ssize_t written = ::write(m_eventFd, &one, sizeof one);
}

} // namespace vca_host
