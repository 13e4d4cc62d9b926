#include "aio_thread.h"

#include <algorithm>
#include <optional>

#include <vek/network/aio/timer.h>

namespace vek::network::aio {

struct VEK_NETWORK_LOCAL Timer::Impl: std::enable_shared_from_this<Timer::Impl>
{
    explicit Impl(std::shared_ptr<PollableState> pollableState):
        state(std::move(pollableState))
    {
    }

    // Created on first use on the pollable's thread, so a rebinding before that costs nothing.
    asio::steady_timer& timer()
    {
        auto& context = state->aioThread()->context();
        if (!m_timer || &m_timer->get_executor().context() != &context)
            m_timer.emplace(context);
        return *m_timer;
    }

    void arm(std::chrono::nanoseconds timeout, UserHandler<void()> newHandler)
    {
        auto& waiter = timer();
        const auto id = ++armId;
        [[maybe_unused]] auto replaced = std::exchange(handler, std::move(newHandler));
        waiter.expires_after(std::max(timeout, std::chrono::nanoseconds::zero()));
        waiter.async_wait(
            [self = shared_from_this(), id](const std::error_code& error)
            {
                // Cancelled and replaced waits come here too, with a newer armId.
                if (error || id != self->armId || !self->state->alive.load(std::memory_order_acquire))
                    return;
                ++self->armId;
                auto expired = std::exchange(self->handler, nullptr);
                if (expired)
                    expired();
            });
        // The replaced handler is destroyed once the timer's state is consistent again.
    }

    void cancel()
    {
        ++armId;
        if (m_timer)
            m_timer->cancel();
        [[maybe_unused]] auto cancelled = std::exchange(handler, nullptr);
    }

    std::shared_ptr<PollableState> state;
    UserHandler<void()> handler;
    std::uint64_t armId = 0; //< Identifies the pending wait; touched on the thread only.

private:
    std::optional<asio::steady_timer> m_timer;
};

Timer::Timer(AioThread* thread):
    BasicPollable(thread),
    m_impl(new Impl(binding()))
{
}

Timer::~Timer()
{
    const auto& state = binding();
    state->alive.store(false, std::memory_order_release);
    // Stopped already when on another thread, by contract: then only the tail of a handler
    // that just ran there (a stop's completion that woke the owner, say) is waited for.
    finishPollable(
        state, [impl = m_impl] { impl->cancel(); }, /*always*/ false);
}

void Timer::start(std::chrono::nanoseconds timeout, utils::MoveOnlyFunc<void()> handler)
{
    runInOwnThread(binding(),
        [impl = m_impl, timeout, handler = UserHandler<void()>(binding(), std::move(handler))]() mutable
        { impl->arm(timeout, std::move(handler)); });
}

void Timer::cancelSync()
{
    runInOwnThreadAndWait(binding(), [impl = m_impl] { impl->cancel(); });
}

void Timer::stopWhileInAioThread()
{
    m_impl->cancel();
}

} // namespace vek::network::aio
