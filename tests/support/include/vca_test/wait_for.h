#pragma once

// The one way tests wait: for a condition, polled, within a generous bound.

#include <chrono>
#include <thread>

namespace vca_test {

// Polls `condition` until it holds (true) or `bound` has passed (false).
template<class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(10),
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

} // namespace vca_test
