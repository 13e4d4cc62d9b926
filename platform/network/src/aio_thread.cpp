#include "aio_thread.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

void attachToThread(AioThread* thread)
{
    std::lock_guard lock(g_poolMutex);
    ++thread->m_pollableCount;
}

void detachFromThread(AioThread* thread)
{
    bool last = false;
    {
        std::lock_guard lock(g_poolMutex);
        last = --thread->m_pollableCount == 0 && thread->m_orphaned;
    }
    if (last)
        delete thread;
}

//-------------------------------------------------------------------------------------------
// PollableState

AioThread* PollableState::assignThread() const
{
    AioThread* const chosen = nextAioThread();
    attachToThread(chosen);
    AioThread* expected = nullptr;
    if (thread.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel))
        return chosen;
    detachFromThread(chosen); //< Another thread assigned one first.
    return expected;
}

void PollableState::handlerAdded()
{
    std::lock_guard lock(m_handlersMutex);
    ++m_handlerCount;
}

void PollableState::handlerGone()
{
    // Notified under the lock: the waiter cannot return, and the user's code be unloaded,
    // before this thread is out of everything but the library's own code.
    std::lock_guard lock(m_handlersMutex);
    if (--m_handlerCount == 0)
        m_handlersGone.notify_all();
}

bool PollableState::holdsHandlers() const
{
    std::lock_guard lock(m_handlersMutex);
    return m_handlerCount != 0;
}

void PollableState::waitUntilNoHandlers() const
{
    std::unique_lock lock(m_handlersMutex);
    m_handlersGone.wait(lock, [this] { return m_handlerCount == 0; });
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

void runInOwnThreadAndWait(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task)
{
    if (state->inOwnThread() || !state->aioThread()->isRunning())
    {
        // Either we are the thread, or no thread runs any more: nothing else touches it.
        task();
        return;
    }
    std::shared_ptr<DoneSignal::State> signal(new DoneSignal::State);
    postUnconditionally(*state,
        [state, task = std::move(task), done = DoneSignal(signal)]() mutable
        {
            if (state->alive.load(std::memory_order_acquire))
                task();
        });
    std::unique_lock lock(signal->mutex);
    signal->changed.wait(lock, [&] { return signal->done; });
}

void finishPollable(
    const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> cleanup, bool always)
{
    AioThread* const thread = state->thread.load(std::memory_order_acquire);
    if (!thread)
        return; //< Never used: nothing of it was ever queued.
    if (thread->isCurrent() || !thread->isRunning())
    {
        cleanup();
        return;
    }
    if (!always && !state->holdsHandlers())
        return;
    // The cleanup holds none of the user's handlers: it is not waited for.
    postUnconditionally(*state, std::move(cleanup));
    state->waitUntilNoHandlers();
}

} // namespace vek::network::aio
