#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vek::utils {

// A stopwatch on the monotonic clock; every operation may be called from any thread.
class ElapsedTimerThreadSafe
{
public:
    ElapsedTimerThreadSafe() = default; //< Not started.
    ElapsedTimerThreadSafe(const ElapsedTimerThreadSafe& other);
    ElapsedTimerThreadSafe& operator=(const ElapsedTimerThreadSafe& other);

    // Sets it running from zero, also when it already runs.
    void start();
    // The same from a time already read from the steady clock (one reading for many events).
    void start(std::chrono::steady_clock::time_point startTime);
    void stop();
    bool isStarted() const;
    // Time since the last start while running; 0 when not running.
    std::chrono::milliseconds elapsedSinceStart() const;
    // The same, not truncated to whole milliseconds: for a deadline that must not be late.
    std::chrono::nanoseconds elapsedSinceStartExact() const;
    // True exactly when running and at least `duration` has passed since the last start.
    bool hasExpiredSinceStart(std::chrono::milliseconds duration) const;

private:
    static constexpr std::int64_t kNotStarted = INT64_MIN;
    std::atomic<std::int64_t> m_startNs{kNotStarted}; //< steady_clock time of the last start.
};

} // namespace vek::utils
