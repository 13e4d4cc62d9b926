/*
 * These tests check the pool's thread bound, its survival of a throwing job and its shutdown
 * order. Jobs block on a Gate, so the test holds them at a known point, looks at the pool, then
 * lets them go. Results come back through atomics that the test polls with waitFor, since jobs run
 * on the pool's threads.
 */
#include <vek/mediaserver_plugins/metadata/vca/worker_pool.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <vca_test/wait_for.h>

namespace vek::mediaserver_plugins::metadata::vca {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until it is opened.
class Gate
{
public:
    void open()
    {
        {
            // The flag changes under the mutex so that a waiter cannot test it, miss the
            // notification and then sleep forever.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wake-ups and a gate already open: later jobs pass without
        // waiting.
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

TEST(WorkerPool, RunsEveryJobOnNoMoreThreadsThanItsBound)
{
    WorkerPool pool(3);
    EXPECT_EQ(pool.threadCount(), 0) << "threads before any work";
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> done{0};
    constexpr int kJobs = 20;
    for (int i = 0; i < kJobs; ++i)
    {
        pool.post(
            [&]
            {
                const int now = ++running;
                int most = mostRunning;
                // Raises the maximum without losing a concurrent update: a failed exchange reloads
                // `most`, and the loop ends once another thread has stored a value at least as
                // high as `now`.
                while (now > most && !mostRunning.compare_exchange_weak(most, now))
                {
                }
                gate.pass();
                --running;
                // Counted last, so at 20 no job has anything left to do with the test's locals.
                ++done;
            });
    }
    ASSERT_TRUE(vca_test::waitFor([&] { return running == 3; })) << "the bound's threads did not all start";
    EXPECT_EQ(pool.threadCount(), 3);
    gate.open();
    ASSERT_TRUE(vca_test::waitFor([&] { return done == kJobs; }));
    EXPECT_EQ(mostRunning, 3);
    EXPECT_EQ(pool.threadCount(), 3);
}

TEST(WorkerPool, JobThatThrowsLeavesThePoolWorking)
{
    WorkerPool pool(1);
    pool.post([] { throw std::runtime_error("job failure for the test"); });
    std::atomic<bool> ran{false};
    pool.post([&ran] { ran = true; });
    // With a bound of one, this job cannot run beside the throwing one.
    EXPECT_TRUE(vca_test::waitFor([&] { return ran.load(); }));
    EXPECT_EQ(pool.threadCount(), 1);
}

// The pool goes while a job runs and another waits: the running one ends, the waiting one is
// destroyed without running, and the destructor returns only once the thread is joined.
TEST(WorkerPool, DestructionWaitsForTheRunningJobAndDropsTheQueued)
{
    auto pool = std::make_unique<WorkerPool>(1);
    Gate gate;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    pool->post(
        [&]
        {
            started = true;
            gate.pass();
            finished = true;
        });
    ASSERT_TRUE(vca_test::waitFor([&] { return started.load(); }));
    auto capture = std::make_shared<int>(0);
    // Expires when the job's closure, the sole owner after the move below, is destroyed.
    std::weak_ptr<int> queuedCapture = capture;
    std::atomic<bool> queuedRan{false};
    pool->post([capture = std::move(capture), &queuedRan] { queuedRan = true; });

    // reset() blocks until the gate opens, so it needs a thread of its own.
    std::thread destroyer([&pool] { pool.reset(); });
    // The queue is dropped first, then the running job is waited for.
    const bool dropped = vca_test::waitFor([&] { return queuedCapture.expired(); });
    // Opened whatever `dropped` says, or join() would never return.
    gate.open();
    destroyer.join();
    EXPECT_TRUE(dropped) << "the queued job was kept";
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queuedRan) << "a queued job ran after the pool began to go";
}

} // namespace
} // namespace vek::mediaserver_plugins::metadata::vca
