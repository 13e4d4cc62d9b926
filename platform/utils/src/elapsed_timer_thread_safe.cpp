/*
 * Holds a stopwatch in one atomic integer, the steady-clock nanoseconds of the last start, with a
 * reserved value for stopped. Starting and stopping overwrite it; the queries load it and subtract
 * it from a fresh clock reading. Relaxed ordering suffices because no other data is published
 * through it.
 */
#include <vek/utils/elapsed_timer_thread_safe.h>

namespace vek::utils {

namespace {

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The copy takes over the start time, so it keeps running from the same moment, independently
// afterwards.
ElapsedTimerThreadSafe::ElapsedTimerThreadSafe(const ElapsedTimerThreadSafe& other):
    m_startNs(other.m_startNs.load(std::memory_order_relaxed))
{
}

ElapsedTimerThreadSafe& ElapsedTimerThreadSafe::operator=(const ElapsedTimerThreadSafe& other)
{
    m_startNs.store(other.m_startNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

void ElapsedTimerThreadSafe::start()
{
    m_startNs.store(nowNs(), std::memory_order_relaxed);
}

void ElapsedTimerThreadSafe::start(std::chrono::steady_clock::time_point startTime)
{
    m_startNs.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(startTime.time_since_epoch()).count(),
        std::memory_order_relaxed);
}

void ElapsedTimerThreadSafe::stop()
{
    m_startNs.store(kNotStarted, std::memory_order_relaxed);
}

bool ElapsedTimerThreadSafe::isStarted() const
{
    return m_startNs.load(std::memory_order_relaxed) != kNotStarted;
}

std::chrono::milliseconds ElapsedTimerThreadSafe::elapsedSinceStart() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsedSinceStartExact());
}

std::chrono::nanoseconds ElapsedTimerThreadSafe::elapsedSinceStartExact() const
{
    // The start is read before the clock, so a start made meanwhile on another thread
    // cannot give a negative time.
    const std::int64_t startNs = m_startNs.load(std::memory_order_relaxed);
    if (startNs == kNotStarted)
        return std::chrono::nanoseconds::zero();
    const std::int64_t elapsedNs = nowNs() - startNs;
    // A start time passed in may lie ahead of the clock; it counts as zero elapsed until reached.
    return std::chrono::nanoseconds(elapsedNs < 0 ? 0 : elapsedNs);
}

bool ElapsedTimerThreadSafe::hasExpiredSinceStart(std::chrono::milliseconds duration) const
{
    // Loaded once, so a concurrent stop() cannot slip kNotStarted into the subtraction below.
    const std::int64_t startNs = m_startNs.load(std::memory_order_relaxed);
    if (startNs == kNotStarted)
        return false;
    const std::int64_t elapsedNs = nowNs() - startNs;
    // Compared in nanoseconds: for 2 ms, 1,999,999 ns is not expired, 2,000,000 is.
    return std::chrono::nanoseconds(elapsedNs < 0 ? 0 : elapsedNs) >= duration;
}

} // namespace vek::utils
