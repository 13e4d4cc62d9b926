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
#include <cstdint>
#include <memory>
#include <thread>

#include <vek/network/aio/basic_pollable.h>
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

// One thread of the pool with its own io_context. Owned by the pool; when the pool shuts
// down while pollables are still bound to it, the last of them deletes it.
class AioThread
{
public:
    // `start` false: a thread that never runs anything (stands in after shutdown).
    explicit AioThread(bool start);
    ~AioThread();

    AioThread(const AioThread&) = delete;
    AioThread& operator=(const AioThread&) = delete;

    asio::io_context& context() { return m_context; }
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
    std::atomic<bool> m_running{true};
    std::thread m_thread;

    friend class Pool;
    int m_pollableCount = 0; //< Guarded by the pool mutex.
    bool m_orphaned = false; //< Pool gone; the last pollable deletes the thread.
};
#pragma GCC diagnostic pop

// What a pollable shares with the work queued for it. Completions hold it (never the
// pollable) and check `alive` and the generations before they touch anything.
struct PollableState
{
    std::atomic<AioThread*> thread{nullptr};
    BasicPollable* owner = nullptr; //< Valid while alive.
    std::atomic<bool> alive{true};
    // Bumped by every stop; posted work of an older generation is cancelled.
    std::atomic<std::uint64_t> stopGeneration{0};

    AioThread* aioThread() const { return thread.load(std::memory_order_acquire); }
    bool inOwnThread() const { return aioThread()->isCurrent(); }
    bool isCurrent(std::uint64_t generation) const
    {
        return alive.load(std::memory_order_acquire)
            && stopGeneration.load(std::memory_order_acquire) == generation;
    }
};

struct VEK_NETWORK_LOCAL BasicPollable::Binding: PollableState
{};

// Runs `task` now when called on the pollable's thread, otherwise queues it there; queued,
// it is dropped when the pollable is destroyed or stopped before it runs.
void runInOwnThread(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task);

// Runs `task` on the pollable's thread (now, when called there) and returns once it has run
// or has been dropped; the task is dropped when the pollable is destroyed meanwhile.
void runInOwnThreadAndWait(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task);

// For the destructor of a pollable on another thread: runs `task` on the pollable's thread
// and returns once it has run and everything queued there before it has run and been
// destroyed. The wake-up comes from this library's code, so the code of the handlers the
// pollable ran (the plugin's, say) may be unloaded as soon as this returns.
void runFinalTaskAndWait(const std::shared_ptr<PollableState>& state, utils::MoveOnlyFunc<void()> task);

// Queues `task` on the pollable's thread whatever happens to the pollable meanwhile.
void postUnconditionally(const PollableState& state, utils::MoveOnlyFunc<void()> task);

} // namespace vek::network::aio

#pragma GCC visibility pop
