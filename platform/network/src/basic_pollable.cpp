#include "aio_thread.h"

#include <vek/network/aio/basic_pollable.h>

namespace vek::network::aio {

namespace {

using StopHook = void (BasicPollable::*)();

// BasicPollable's members hand in the protected hook, which only they may name.
void stopInOwnThread(PollableState& state, StopHook hook)
{
    // Posted work of the older generation is dropped; the pollable cancels its own.
    state.stopGeneration.fetch_add(1, std::memory_order_acq_rel);
    (state.owner->*hook)();
}

} // namespace

BasicPollable::BasicPollable(AioThread* thread):
    m_binding(new Binding)
{
    m_binding->owner = this;
    if (thread)
    {
        attachToThread(thread);
        m_binding->thread.store(thread, std::memory_order_release);
    }
}

BasicPollable::~BasicPollable()
{
    m_binding->alive.store(false, std::memory_order_release);
    if (AioThread* const thread = m_binding->thread.load(std::memory_order_acquire))
        detachFromThread(thread);
}

AioThread* BasicPollable::getAioThread() const
{
    return m_binding->aioThread();
}

void BasicPollable::bindToAioThread(AioThread* thread)
{
    if (!thread)
        thread = nextAioThread();
    AioThread* const previous = m_binding->thread.load(std::memory_order_acquire);
    if (thread == previous)
        return;
    attachToThread(thread);
    m_binding->thread.store(thread, std::memory_order_release);
    if (previous)
        detachFromThread(previous);
}

bool BasicPollable::isInSelfAioThread() const
{
    return m_binding->inOwnThread();
}

void BasicPollable::post(utils::MoveOnlyFunc<void()> handler)
{
    const auto generation = m_binding->stopGeneration.load(std::memory_order_acquire);
    postUnconditionally(*m_binding,
        [state = m_binding, generation,
            handler = UserHandler<void()>(m_binding, std::move(handler))]() mutable
        {
            if (state->isCurrent(generation) && handler)
                handler();
        });
}

void BasicPollable::pleaseStop(utils::MoveOnlyFunc<void()> handler)
{
    // On its own thread the stop takes effect at once, so that nothing already due runs
    // between this call and the handler; elsewhere it takes effect when its turn comes.
    const bool stoppedNow = m_binding->inOwnThread();
    if (stoppedNow)
        stopInOwnThread(*m_binding, &BasicPollable::stopWhileInAioThread);
    // Not tied to a generation: a later stop never cancels an earlier stop's handler.
    postUnconditionally(*m_binding,
        [state = m_binding, stoppedNow,
            handler = UserHandler<void()>(m_binding, std::move(handler))]() mutable
        {
            if (!state->alive.load(std::memory_order_acquire))
                return;
            if (!stoppedNow)
                stopInOwnThread(*state, &BasicPollable::stopWhileInAioThread);
            if (handler)
                handler();
        });
}

void BasicPollable::pleaseStopSync(bool /*checkForLocks*/)
{
    // On another thread this still stops synchronously, by waiting for the pollable's thread.
    runInOwnThreadAndWait(
        m_binding, [state = m_binding] { stopInOwnThread(*state, &BasicPollable::stopWhileInAioThread); });
}

} // namespace vek::network::aio
