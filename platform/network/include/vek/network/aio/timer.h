#pragma once

#include <chrono>
#include <memory>

#include <vek/network/aio/basic_pollable.h>

namespace vek::network::aio {

class Timer: public BasicPollable
{
public:
    explicit Timer(AioThread* thread = nullptr);
    ~Timer() override;

    // Any thread. Runs `handler` once on the timer's thread after `timeout`; a new start
    // replaces a pending one, whose handler then never runs.
    // The timeout takes milliseconds and anything finer, for an expiry that must not be
    // rounded to whole milliseconds.
    void start(std::chrono::nanoseconds timeout, utils::MoveOnlyFunc<void()> handler);
    // Timer's thread: cancels a pending expiry; its handler never runs.
    void cancelSync();

protected:
    void stopWhileInAioThread() override;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace vek::network::aio
