#include "aio_thread.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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
    m_handlerCount.fetch_add(1, std::memory_order_relaxed);
}

void PollableState::handlerGone()
{
    // Release: whatever the handler did happens before a waiter that sees the count drop.
    if (m_handlerCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // A waiter checks the count under the lock before it sleeps, so taking the lock before the
    // notification means it cannot miss it. The state outlives this call (the handler's
    // holder keeps it), and by now this thread runs only the library's own code.
    std::lock_guard lock(m_handlersMutex);
    m_handlersGone.notify_all();
}

bool PollableState::holdsHandlers() const
{
    return m_handlerCount.load(std::memory_order_acquire) != 0;
}

void PollableState::waitUntilNoHandlers() const
{
    std::unique_lock lock(m_handlersMutex);
    m_handlersGone.wait(lock, [this] { return m_handlerCount.load(std::memory_order_acquire) == 0; });
}

//-------------------------------------------------------------------------------------------
// DeadlineList

DeadlineList::DeadlineList(asio::io_context& context):
    m_context(context)
{
}

DeadlineList::~DeadlineList()
{
    // Owners unlink their entries before they go; whatever is left is only detached.
    m_entries.detachAll();
    if (m_timerfd)
    {
        std::error_code ignored;
        m_timerfd->close(ignored); //< Its pending wait completes as aborted, or is destroyed.
    }
}

void DeadlineList::arm(DeadlineEntry* entry, DeadlineEntry::Clock::time_point due)
{
    remove(entry);
    entry->due = due;
    // Sockets that share a time-out arrive in due order: the insert ends at once.
    m_entries.insert(entry);
    // Here rather than in remove(): a completed read unlinks its entry and links the next
    // read's right after, which then costs one setting of the timer at most.
    if (!m_timerAt || due < *m_timerAt || m_entries.head()->due - *m_timerAt > kRearmSlack)
        setTimer(m_entries.head()->due);
}

void DeadlineList::remove(DeadlineEntry* entry)
{
    m_entries.remove(entry);
}

void DeadlineList::setTimer(DeadlineEntry::Clock::time_point at)
{
    if (!m_timerfd)
    {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "timerfd_create");
        m_timerfd.emplace(m_context, fd);
    }
    // steady_clock is CLOCK_MONOTONIC; a time already past fires at once (zero would disarm).
    const auto sinceEpoch =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()),
            std::chrono::nanoseconds(1));
    itimerspec value{};
    value.it_value.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1'000'000'000);
    value.it_value.tv_nsec = static_cast<long>(sinceEpoch.count() % 1'000'000'000);
    if (::timerfd_settime(m_timerfd->native_handle(), TFD_TIMER_ABSTIME, &value, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    m_timerAt = at;
    if (!m_waiting)
        wait();
}

void DeadlineList::wait()
{
    m_waiting = true;
    m_timerfd->async_wait(asio::posix::stream_descriptor::wait_read,
        [this](const std::error_code& error)
        {
            m_waiting = false;
            if (error)
                return; //< Closed with the thread.
            onTimer();
        });
}

void DeadlineList::onTimer()
{
    std::uint64_t expirations = 0;
    // Nothing to read when the timer was set again after it fired: then it is not due yet.
    const bool fired = ::read(m_timerfd->native_handle(), &expirations, sizeof expirations)
        == static_cast<ssize_t>(sizeof expirations);
    if (fired)
        m_timerAt.reset();
    const auto now = DeadlineEntry::Clock::now();
    // An expiry may start reads of other sockets, which link entries of their own: the head
    // is read afresh each time round.
    while (!m_entries.empty() && m_entries.head()->due <= now)
    {
        DeadlineEntry* const expired = m_entries.head();
        remove(expired);
        expired->expire(expired);
    }
    if (!m_entries.empty() && (!m_timerAt || m_entries.head()->due < *m_timerAt))
        setTimer(m_entries.head()->due);
    else if (m_timerAt && !m_waiting)
        wait();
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
