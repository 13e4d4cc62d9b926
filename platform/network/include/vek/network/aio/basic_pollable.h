#pragma once

// Objects bound to one I/O thread of the process-wide pool. Every handler of a pollable runs
// on its thread. The pool (one thread per hardware thread, at least 2 and at most 8) starts on
// first use and is joined when the library is unloaded or the process exits.

#include <memory>

#include <vek/utils/move_only_func.h>

namespace vek::network::aio {

class AioThread; //< One thread of the pool; opaque.

// The pool's threads, round robin. Any thread.
AioThread* nextAioThread();

class BasicPollable
{
public:
    // Bound to `thread`; when null, to the pool's next thread in turn, taken at first use, so
    // that a pollable bound elsewhere before it is used takes no turn.
    explicit BasicPollable(AioThread* thread = nullptr);
    // Host thread once stopped (pleaseStop has run its handler, or nothing was ever started),
    // or the pollable's own thread. A timer or socket destroyed on a host thread waits until
    // none of its own handlers is kept or running (the tail of the stop's handler, say), so
    // that their code may be unloaded once the destructor returns; it never waits for other
    // pollables' work on its thread, and a pollable that never got a handler returns at once.
    virtual ~BasicPollable();

    BasicPollable(const BasicPollable&) = delete;
    BasicPollable& operator=(const BasicPollable&) = delete;

    AioThread* getAioThread() const;
    // Only while nothing is pending on the pollable.
    void bindToAioThread(AioThread* thread);
    bool isInSelfAioThread() const;

    // Runs `handler` once on the pollable's thread, later, never inside this call.
    void post(utils::MoveOnlyFunc<void()> handler);

    // Any thread. Cancels everything pending on the pollable (no cancelled handler runs) and
    // then runs `handler` once on the pollable's thread. The pollable can be used again after.
    // The handler always runs, even after a later stop: called on the pollable's own thread it
    // is queued behind whatever another thread queued meanwhile (a stop among them), so work
    // that must not outlive such a stop is better done at once there than handed over this way.
    void pleaseStop(utils::MoveOnlyFunc<void()> handler);
    // The pollable's own thread only: cancels everything pending at once.
    void pleaseStopSync(bool checkForLocks = true);

protected:
    // Called on the pollable's thread by pleaseStop and pleaseStopSync: cancel what is pending
    // so that no handler of it runs afterwards.
    virtual void stopWhileInAioThread() {}

    struct Binding;
    const std::shared_ptr<Binding>& binding() const { return m_binding; }

private:
    std::shared_ptr<Binding> m_binding;
};

} // namespace vek::network::aio
