#pragma once

// Private to the network library: the I/O threads and the state a pollable shares with the
// work it has queued on its thread. Only the library's own .cpp files include this.

// Asio's header statics would otherwise be exported as STB_GNU_UNIQUE symbols, which mark
// the library NODELETE and make dlclose a no-op; hidden visibility keeps them local. The C
// library's declarations must come first, or they would be taken as hidden too.
#include <cassert>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/single_threaded.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

// Asio's scheduler trips this warning once inlined into our code (a thread-info pointer that
// its own logic keeps non-null); it is checked after inlining, so it cannot be scoped.
#pragma GCC diagnostic ignored "-Wnull-dereference"
// Asio's fenced blocks only add to the mutexes that order its queues; ThreadSanitizer sees those.
#pragma GCC diagnostic ignored "-Wtsan"
#define ASIO_DISABLE_VISIBILITY
#pragma GCC visibility push(hidden)
#include <asio.hpp>
#pragma GCC visibility pop

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <vek/network/aio/basic_pollable.h>
#include <vek/utils/due_ordered_list.h>
#include <vek/utils/move_only_func.h>

// Everything here is the library's own business; none of it is exported. Types first declared
// in a public header take the attribute on their definition.
#pragma GCC visibility push(hidden)
#define VEK_NETWORK_LOCAL __attribute__((visibility("hidden")))
// AioThread stays visible, for it appears in the public functions' signatures; its Asio members
// are hidden, which is fine for a type that no other library looks into.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"

namespace vek::network::aio {

class Pool;

// One pending receive deadline, kept by its owner (a socket) and linked into the list of the
// thread it reads on while a read is outstanding.
struct DeadlineEntry
{
    using Clock = std::chrono::steady_clock;

    DeadlineEntry* previous = nullptr;
    DeadlineEntry* next = nullptr;
    Clock::time_point due{};
    bool linked = false;
    // Called on the thread once `due` has passed, after the entry has been unlinked.
    void (*expire)(DeadlineEntry*) = nullptr;
};

// The receive deadlines of every socket reading on one thread, soonest first, under one
// timerfd of the thread. Linking and unlinking are list operations; a link sets the timer
// again (one timerfd_settime, no Asio operation, so no aborted completion is queued) only when
// its entry comes due before it, or when the soonest entry has moved more than kRearmSlack past
// it. The timer therefore fires at a due time or before one, never after it: an expiry is never
// late, and it fires for nothing at most once per kRearmSlack while reads keep completing, or
// once after the last read of the thread ended. Thread only.
class DeadlineList
{
public:
    static constexpr std::chrono::milliseconds kRearmSlack{500};

    explicit DeadlineList(asio::io_context& context);
    ~DeadlineList();

    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    // Links `entry`, unlinking it first if needed, to expire at `due`.
    void arm(DeadlineEntry* entry, DeadlineEntry::Clock::time_point due);
    void remove(DeadlineEntry* entry);

private:
    // Sets the timerfd to `at`; starts the wait for it when none is pending.
    void setTimer(DeadlineEntry::Clock::time_point at);
    void wait();
    void onTimer();

    asio::io_context& m_context;
    // Made at first use: a thread none of whose sockets has a receive time-out has none.
    std::optional<asio::posix::stream_descriptor> m_timerfd;
    bool m_waiting = false;
    vek::utils::DueOrderedList<DeadlineEntry> m_entries;
    std::optional<DeadlineEntry::Clock::time_point> m_timerAt; //< Unset while disarmed.
};

class AioThread
{
public:
    // `start` false: a thread that never runs anything (stands in after shutdown).
    explicit AioThread(bool start);
    ~AioThread();

    AioThread(const AioThread&) = delete;
    AioThread& operator=(const AioThread&) = delete;

    asio::io_context& context() { return m_context; }
    // The receive deadlines of the sockets reading on this thread; used on the thread only.
    DeadlineList& readDeadlines() { return m_readDeadlines; }
    bool isCurrent() const;
    // False once the pool has shut down: nothing queued runs any more.
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

    // Queues `task` to run on this thread. After shutdown the task is destroyed at once, so
    // that whoever waits for it (a promise it holds) is released instead of hanging.
    void post(utils::MoveOnlyFunc<void()> task);

    void stopAndJoin();

private:
    void run();

    asio::io_context m_context{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    DeadlineList m_readDeadlines{m_context};
    std::atomic<bool> m_running{true};
    std::thread m_thread;

    friend class Pool;
    friend void attachToThread(AioThread*);
    friend void detachFromThread(AioThread*);
    int m_pollableCount = 0; //< Guarded by the pool mutex.
    bool m_orphaned = false; //< Pool gone; the last pollable deletes the thread.
};
#pragma GCC diagnostic pop

// What a pollable shares with the work queued for it. Completions hold it (never the
// pollable) and check `alive` and the generations before they touch anything.
struct PollableState
{
    // Null until first needed: a pollable bound elsewhere before its first use (a manager's
    // second timer and its sockets) takes no turn of the pool's round robin.
    mutable std::atomic<AioThread*> thread{nullptr};
    BasicPollable* owner = nullptr; //< Valid while alive.
    std::atomic<bool> alive{true};
    // Bumped by every stop; posted work of an older generation is cancelled.
    std::atomic<std::uint64_t> stopGeneration{0};

    // The pollable's thread; the pool chooses one on first use.
    AioThread* aioThread() const
    {
        AioThread* const bound = thread.load(std::memory_order_acquire);
        return bound ? bound : assignThread();
    }
    bool inOwnThread() const { return aioThread()->isCurrent(); }
    bool isCurrent(std::uint64_t generation) const
    {
        return alive.load(std::memory_order_acquire)
            && stopGeneration.load(std::memory_order_acquire) == generation;
    }

    // The user's handlers that the library holds for the pollable, queued, stored or running
    // (see UserHandler). A destructor on another thread waits for none to be left.
    void handlerAdded();
    void handlerGone();
    bool holdsHandlers() const;
    void waitUntilNoHandlers() const;

private:
    AioThread* assignThread() const;

    // The count alone changes on every read: the mutex is taken only by a waiter and by the
    // handler that brings the count to zero.
    std::atomic<int> m_handlerCount{0};
    mutable std::mutex m_handlersMutex;
    mutable std::condition_variable m_handlersGone;
};

struct VEK_NETWORK_LOCAL BasicPollable::Binding: PollableState
{};

// A handler of the library's user (a plugin, say) in the library's keeping: counted in its
// pollable from the moment the library takes it until it is destroyed, wherever it is kept
// meanwhile, so that the pollable's destructor knows when none of the user's code can run on
// its behalf any more. The count drops only after the callable and its captures are gone.
template<class Signature>
class UserHandler;

template<class R, class... Args>
class UserHandler<R(Args...)>
{
public:
    UserHandler() = default;
    UserHandler(std::nullptr_t) {} //< NOLINT(google-explicit-constructor): like a function.
    UserHandler(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<R(Args...)> function):
        m_function(std::move(function))
    {
        if (m_function)
        {
            m_state = state;
            m_state->handlerAdded();
        }
    }
    UserHandler(UserHandler&& other) noexcept:
        m_state(std::exchange(other.m_state, nullptr)),
        m_function(std::exchange(other.m_function, nullptr))
    {
    }
    UserHandler& operator=(UserHandler&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            m_state = std::exchange(other.m_state, nullptr);
            m_function = std::exchange(other.m_function, nullptr);
        }
        return *this;
    }
    UserHandler& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }
    ~UserHandler() { reset(); }

    explicit operator bool() const { return static_cast<bool>(m_function); }
    R operator()(Args... args) { return m_function(std::forward<Args>(args)...); }

private:
    void reset()
    {
        m_function = nullptr;
        if (auto state = std::exchange(m_state, nullptr))
            state->handlerGone();
    }

    std::shared_ptr<PollableState> m_state;
    utils::MoveOnlyFunc<R(Args...)> m_function;
};

// The pool's count of the pollables bound to a thread.
void attachToThread(AioThread* thread);
void detachFromThread(AioThread* thread);

// Runs `task` now when called on the pollable's thread, otherwise queues it there; queued,
// it is dropped when the pollable is destroyed or stopped before it runs.
void runInOwnThread(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task);

// Runs `task` on the pollable's thread (now, when called there) and returns once it has run
// or has been dropped; the task is dropped when the pollable is destroyed meanwhile.
void runInOwnThreadAndWait(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task);

// For the destructor of a pollable, once `alive` is false. On its own thread it runs `cleanup`
// (which cancels what is pending) at once. On another thread it returns once none of the
// user's handlers is kept or running for the pollable any more (the tail of a stop's
// completion that woke the owner, say), so that the user's code may be unloaded then;
// `cleanup` is queued on the thread when there is anything to cancel or `always`. It never
// waits for other pollables' work on the thread, and not at all for a pollable never used.
void finishPollable(
    const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> cleanup, bool always);

// Queues `task` on the pollable's thread whatever happens to the pollable meanwhile.
void postUnconditionally(const PollableState& state, utils::MoveOnlyFunc<void()> task);

} // namespace vek::network::aio

#pragma GCC visibility pop
