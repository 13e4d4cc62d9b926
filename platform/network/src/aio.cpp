#include "aio_thread.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vek/network/aio/timer.h>
#include <vek/utils/log.h>

namespace vek::network::aio {

namespace {

constexpr int kMinThreadCount = 2;
constexpr int kMaxThreadCount = 8;

thread_local AioThread* t_currentThread = nullptr;

// Trivially destructible, so both stay usable while static destructors run at exit.
std::mutex g_poolMutex;
std::atomic<bool> g_poolShutDown{false};

void logHandlerFailure(const char* what)
{
    namespace log = utils::log;
    auto* logger = log::getLogger("vek_network");
    if (log::maxLevel() >= log::kLevelError && logger->isToBeLogged(log::kLevelError))
    {
        logger->logForced(log::kLevelError, "vek_network",
            std::string("An I/O thread handler threw; the thread goes on: ") + what);
    }
}

} // namespace

// The process-wide pool. A function-local static of this library, so its destructor runs
// when the library is unloaded or the process exits, and joins the threads before the code
// they run goes away.
class Pool
{
public:
    static Pool& instance()
    {
        static Pool pool;
        return pool;
    }

    AioThread* next()
    {
        const auto index = m_next.fetch_add(1, std::memory_order_relaxed);
        return m_threads[index % m_threads.size()];
    }

    static void attach(AioThread* thread)
    {
        std::lock_guard lock(g_poolMutex);
        ++thread->m_pollableCount;
    }

    static void detach(AioThread* thread)
    {
        bool last = false;
        {
            std::lock_guard lock(g_poolMutex);
            last = --thread->m_pollableCount == 0 && thread->m_orphaned;
        }
        if (last)
            delete thread;
    }

    // Stands in for the pool once it has shut down: bound pollables work, nothing runs.
    static AioThread* deadThread()
    {
        // Deliberately never deleted: only pollables created during static destruction
        // land here.
        static AioThread* const thread = new AioThread(/*start*/ false);
        return thread;
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    Pool()
    {
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        const int count = std::max(kMinThreadCount, std::min(hardware, kMaxThreadCount));
        m_threads.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            m_threads.push_back(new AioThread(/*start*/ true));
    }

    ~Pool()
    {
        g_poolShutDown.store(true, std::memory_order_release);
        for (auto* thread: m_threads)
            thread->stopAndJoin();

        // A thread whose pollables still live stays until the last of them goes: they refer
        // to its io_context. The others go now, with the handlers still queued on them.
        std::vector<AioThread*> unused;
        {
            std::lock_guard lock(g_poolMutex);
            for (auto* thread: m_threads)
            {
                if (thread->m_pollableCount == 0 && !thread->isCurrent())
                    unused.push_back(thread);
                else
                    thread->m_orphaned = true;
            }
        }
        // Outside the lock: destroying queued handlers may destroy pollables.
        for (auto* thread: unused)
            delete thread;
    }

    std::vector<AioThread*> m_threads;
    std::atomic<std::size_t> m_next{0};
};

//-------------------------------------------------------------------------------------------
// AioThread

AioThread::AioThread(bool start):
    m_work(asio::make_work_guard(m_context)),
    m_running(start)
{
    if (start)
        m_thread = std::thread([this] { run(); });
}

AioThread::~AioThread()
{
    m_work.reset();
}

bool AioThread::isCurrent() const
{
    return t_currentThread == this;
}

void AioThread::post(utils::MoveOnlyFunc<void()> task)
{
    if (!isRunning())
        return; //< `task` is destroyed here.
    asio::post(m_context, std::move(task));
}

void AioThread::stopAndJoin()
{
    m_running.store(false, std::memory_order_release);
    m_context.stop();
    if (!m_thread.joinable())
        return;
    if (isCurrent())
        m_thread.detach(); //< exit() called from a handler: this thread cannot join itself.
    else
        m_thread.join();
}

void AioThread::run()
{
    t_currentThread = this;
    for (;;)
    {
        try
        {
            m_context.run();
            return;
        }
        catch (const std::exception& e)
        {
            logHandlerFailure(e.what());
        }
        catch (...)
        {
            logHandlerFailure("unknown exception");
        }
    }
}

AioThread* nextAioThread()
{
    if (g_poolShutDown.load(std::memory_order_acquire))
        return Pool::deadThread();
    return Pool::instance().next();
}

//-------------------------------------------------------------------------------------------
// Helpers shared with the socket

void postUnconditionally(const PollableState& state, utils::MoveOnlyFunc<void()> task)
{
    state.aioThread()->post(std::move(task));
}

void runInOwnThread(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task)
{
    if (state->inOwnThread())
    {
        task();
        return;
    }
    const auto generation = state->stopGeneration.load(std::memory_order_acquire);
    postUnconditionally(*state,
        [state, generation, task = std::move(task)]() mutable
        {
            if (state->isCurrent(generation))
                task();
        });
}

namespace {

// Wakes the waiter when the task that holds it is destroyed, whether it ran or was dropped.
// (Not std::promise: its allocate_shared would bring in a symbol that pins the library.)
class DoneSignal
{
public:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };

    explicit DoneSignal(std::shared_ptr<State> state):
        m_state(std::move(state))
    {
    }
    DoneSignal(DoneSignal&& other) noexcept = default;
    DoneSignal& operator=(DoneSignal&&) = delete;
    ~DoneSignal()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        m_state->done = true;
        m_state->changed.notify_all();
    }

private:
    std::shared_ptr<State> m_state;
};

} // namespace

namespace {

void runAndWait(
    const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task, bool evenIfDestroyed)
{
    if (state->inOwnThread() || !state->aioThread()->isRunning())
    {
        // Either we are the thread, or no thread runs any more: nothing else touches it.
        task();
        return;
    }
    std::shared_ptr<DoneSignal::State> signal(new DoneSignal::State);
    postUnconditionally(*state,
        [state, evenIfDestroyed, task = std::move(task), done = DoneSignal(signal)]() mutable
        {
            if (evenIfDestroyed || state->alive.load(std::memory_order_acquire))
                task();
        });
    std::unique_lock lock(signal->mutex);
    signal->changed.wait(lock, [&] { return signal->done; });
}

} // namespace

void runInOwnThreadAndWait(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task)
{
    runAndWait(state, std::move(task), /*evenIfDestroyed*/ false);
}

void runFinalTaskAndWait(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task)
{
    runAndWait(state, std::move(task), /*evenIfDestroyed*/ true);
}

//-------------------------------------------------------------------------------------------
// BasicPollable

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
    if (!thread)
        thread = nextAioThread();
    Pool::attach(thread);
    m_binding->owner = this;
    m_binding->thread.store(thread, std::memory_order_release);
}

BasicPollable::~BasicPollable()
{
    m_binding->alive.store(false, std::memory_order_release);
    Pool::detach(m_binding->aioThread());
}

AioThread* BasicPollable::getAioThread() const
{
    return m_binding->aioThread();
}

void BasicPollable::bindToAioThread(AioThread* thread)
{
    if (!thread)
        thread = nextAioThread();
    AioThread* const previous = m_binding->aioThread();
    if (thread == previous)
        return;
    Pool::attach(thread);
    m_binding->thread.store(thread, std::memory_order_release);
    Pool::detach(previous);
}

bool BasicPollable::isInSelfAioThread() const
{
    return m_binding->inOwnThread();
}

void BasicPollable::post(utils::MoveOnlyFunc<void()> handler)
{
    const auto generation = m_binding->stopGeneration.load(std::memory_order_acquire);
    postUnconditionally(*m_binding,
        [state = m_binding, generation, handler = std::move(handler)]() mutable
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
        [state = m_binding, stoppedNow, handler = std::move(handler)]() mutable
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

//-------------------------------------------------------------------------------------------
// Timer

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

    void arm(std::chrono::milliseconds timeout, utils::MoveOnlyFunc<void()> newHandler)
    {
        auto& waiter = timer();
        const auto id = ++armId;
        [[maybe_unused]] auto replaced = std::exchange(handler, std::move(newHandler));
        waiter.expires_after(std::max(timeout, std::chrono::milliseconds::zero()));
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
    utils::MoveOnlyFunc<void()> handler;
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
    // Stopped already, by contract. Waiting for the thread also lets the tail of a handler
    // that just ran there (a stop's completion that woke the owner, say) finish first.
    runFinalTaskAndWait(state, [impl = m_impl] { impl->cancel(); });
}

void Timer::start(std::chrono::milliseconds timeout, utils::MoveOnlyFunc<void()> handler)
{
    runInOwnThread(binding(),
        [impl = m_impl, timeout, handler = std::move(handler)]() mutable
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
