/*
 * Exercises timers and sockets bound to I/O threads: which thread runs a handler, what may still
 * run after a stop, a restart or a destruction, and how process exit and library unload go with
 * work pending. Many tests put two pollables on one I/O thread, which fixes the order in which
 * queued work runs. Handlers report to a Journal or to atomics, and the test thread polls those
 * with waitFor before it checks the result. The two shutdown tests use another process, since they
 * end it or unload the library from it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include <vca_test/wait_for.h>
#include <vek/network/aio/timer.h>
#include <vek/network/tcp_socket.h>

#include "network_test_support.h"

using namespace std::chrono_literals;
using namespace vek::network;
using namespace network_test;

namespace {

using vca_test::waitFor;

// What handlers did, in order, from any thread.
class Journal
{
public:
    void add(std::string entry)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    // Hands out a copy made under the lock, so callers can search and iterate while handlers go on
    // adding entries.
    std::vector<std::string> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // Takes the lock only inside entries(). Holding m_mutex here as well would deadlock, because
    // std::mutex is not recursive.
    bool contains(const std::string& entry) const
    {
        const auto all = entries();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    // Entries after the first `marker`.
    std::vector<std::string> after(const std::string& marker) const
    {
        // One snapshot serves both the search and the end iterator; two calls to entries() would
        // give iterators into different vectors.
        auto all = entries();
        auto it = std::find(all.begin(), all.end(), marker);
        // With entries cut, B, end, the marker "cut" gives B, end. A missing marker gives an empty
        // list, so callers first wait until it is there.
        return it == all.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, all.end());
    }
    std::string text() const
    {
        std::string result;
        for (const auto& entry: entries())
            result += entry + " ";
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

} // namespace

//-------------------------------------------------------------------------------------------
// Threads and pollables

TEST(AioThreadsTest, PollablesSpreadOverThePoolAndShareAThreadWhenBound)
{
    // Keeps the sixteen timers alive through the loop, so that the threads are chosen with the
    // earlier pollables still in place.
    std::vector<std::unique_ptr<aio::Timer>> unbound;
    std::set<aio::AioThread*> threads;
    for (int i = 0; i < 16; ++i)
        threads.insert(unbound.emplace_back(std::make_unique<aio::Timer>())->getAioThread());
    EXPECT_GE(threads.size(), 2u) << "pollables created without a thread are not spread";

    aio::Timer first;
    aio::Timer second(first.getAioThread());
    aio::Timer third;
    // The third way onto a thread: first gets one by default, second names it in its constructor,
    // third is rebound before its first start.
    third.bindToAioThread(first.getAioThread());
    EXPECT_FALSE(first.isInSelfAioThread()) << "the test thread is no I/O thread";

    // Guards ids against the polling test thread, and against the handlers themselves should they
    // wrongly run on different threads.
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    std::atomic<int> onOwnThread{0};
    aio::Timer* const timers[] = {&first, &second, &third};
    for (auto* timer: timers)
    {
        timer->start(1ms,
            [&, timer]
            {
                // Counted before the id is pushed: once the test sees three ids, the three
                // increments have happened too.
                onOwnThread += timer->isInSelfAioThread() ? 1 : 0;
                std::lock_guard lock(mutex);
                ids.push_back(std::this_thread::get_id());
            });
    }
    ASSERT_TRUE(waitFor(
        [&]
        {
            std::lock_guard lock(mutex);
            return ids.size() == 3;
        }));
    EXPECT_EQ(onOwnThread, 3);
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), 1u)
        << "pollables bound to one thread ran their handlers on different threads";
    EXPECT_NE(ids.front(), std::this_thread::get_id());
}

TEST(AioTimerTest, RunsOnceOnItsThreadNoSoonerThanAsked)
{
    aio::Timer timer;
    std::atomic<int> runs{0};
    std::atomic<bool> onOwnThread{false};
    std::atomic<std::chrono::steady_clock::duration> elapsed{};
    // Taken before start(), so the time spent handing the timer to its thread counts in elapsed
    // and cannot make a correct timer look early.
    const auto started = std::chrono::steady_clock::now();
    timer.start(50ms,
        [&]
        {
            // The two results are stored before runs is raised. The test thread waits for runs
            // alone, then reads both.
            elapsed = std::chrono::steady_clock::now() - started;
            onOwnThread = timer.isInSelfAioThread();
            ++runs;
        });
    ASSERT_TRUE(waitFor([&] { return runs > 0; }));
    EXPECT_TRUE(onOwnThread);
    EXPECT_GE(elapsed.load(), 50ms);

    // A later expiry on the same thread passes the first one's only chance to run twice.
    std::atomic<bool> later{false};
    timer.start(20ms, [&] { later = true; });
    ASSERT_TRUE(waitFor([&] { return later.load(); }));
    EXPECT_EQ(runs, 1);
}

// The timer's expiry is already queued when the cut runs on its thread; the expired handler
// must not run after the cut.
TEST(AioTimerTest, ReplacedOrCancelledHandlerNeverRunsAfterTheCut)
{
    struct Case
    {
        const char* name;
        // Gets the owning pointer by reference, so that a case can destroy the timer and not just
        // call it.
        std::function<void(std::unique_ptr<aio::Timer>&, Journal&)> cut;
        const char* expectedAfterCut; //< Entry the cut itself causes, if any.
    };
    const Case cases[] = {
        {"a new start replaces the pending one",
            [](auto& timer, Journal& journal) { timer->start(0ms, [&journal] { journal.add("B"); }); }, "B"},
        {"cancelSync", [](auto& timer, Journal&) { timer->cancelSync(); }, nullptr},
        {"pleaseStopSync", [](auto& timer, Journal&) { timer->pleaseStopSync(true); }, nullptr},
        {"pleaseStop",
            [](auto& timer, Journal& journal) { timer->pleaseStop([&journal] { journal.add("stopped"); }); },
            "stopped"},
        {"destroyed on its thread", [](auto& timer, Journal&) { timer.reset(); }, nullptr},
    };

    for (const auto& c: cases)
    {
        // The outcome hangs on how the two expiries line up, so each cut gets twenty tries.
        for (int round = 0; round < 20; ++round)
        {
            aio::Timer probe;
            auto timer = std::make_unique<aio::Timer>(probe.getAioThread());
            Journal journal;
            runOn(probe,
                [&]
                {
                    // Both fall due together; the probe's, armed first, runs first and finds
                    // the timer's expiry already queued behind it.
                    probe.start(0ms,
                        [&]
                        {
                            journal.add("cut");
                            c.cut(timer, journal);
                            // The probe can be started from its own handler because Impl takes the
                            // handler out before calling it. The 30 ms leave an "A" that survived
                            // the cut time to show up before "end".
                            probe.start(30ms, [&journal] { journal.add("end"); });
                        });
                    timer->start(0ms, [&journal] { journal.add("A"); });
                    // Blocks the shared thread past both deadlines; neither expiry can be handled
                    // until this function returns, so both are due by then.
                    std::this_thread::sleep_for(2ms);
                });
            ASSERT_TRUE(waitFor([&] { return journal.contains("end"); })) << c.name;
            if (c.expectedAfterCut)
            {
                ASSERT_TRUE(waitFor([&] { return journal.contains(c.expectedAfterCut); })) << c.name;
            }
            // Only what follows "cut" counts: an "A" ahead of it would break no promise.
            const auto afterCut = journal.after("cut");
            EXPECT_EQ(std::count(afterCut.begin(), afterCut.end(), "A"), 0)
                << c.name << ": the expired handler ran after the cut; journal: " << journal.text();
            // Destroys the timer on its own thread while the journal its handlers refer to still
            // exists. After the destroying case the pointer is already null and this does nothing.
            runOn(probe, [&] { timer.reset(); });
        }
    }
}

TEST(AioPollableTest, PleaseStopHandlersRunInCallOrderAndTheTimerCanRestart)
{
    aio::Timer timer;
    Journal journal;
    std::atomic<int> offThread{0};
    // An hour is far beyond the test, so "expired" could appear only if a stop ran the handler
    // instead of dropping it.
    timer.start(1h, [&] { journal.add("expired"); });
    constexpr int kStops = 5;
    for (int i = 0; i < kStops; ++i)
    {
        timer.pleaseStop(
            [&, i]
            {
                offThread += timer.isInSelfAioThread() ? 0 : 1;
                journal.add("stop" + std::to_string(i));
                // Started from the last stop's handler, the timer must not be cancelled by the
                // stops requested before it.
                if (i == kStops - 1)
                    timer.start(1ms, [&] { journal.add("restarted inside"); });
            });
    }
    ASSERT_TRUE(waitFor([&] { return journal.contains("restarted inside"); })) << journal.text();
    // Comparing the whole list checks the call order and also that "expired" is absent.
    EXPECT_EQ(journal.entries(),
        (std::vector<std::string>{"stop0", "stop1", "stop2", "stop3", "stop4", "restarted inside"}));
    EXPECT_EQ(offThread, 0);

    timer.start(1ms, [&] { journal.add("restarted outside"); });
    ASSERT_TRUE(waitFor([&] { return journal.contains("restarted outside"); })) << journal.text();
}

TEST(AioPollableTest, PostRunsAfterTheCallAndAStopCancelsWhatIsQueued)
{
    aio::Timer probe;
    aio::Timer pollable(probe.getAioThread());
    Journal journal;
    runOn(probe,
        [&]
        {
            pollable.post([&] { journal.add("cancelled"); });
            // Falls between two posts made on the pollable's own thread: the first is still queued
            // and must go, the second comes later and must run.
            pollable.pleaseStopSync(true);
            pollable.post([&] { journal.add("posted"); });
            // The thread is busy with this function, so a post that really defers its work puts
            // "posted" after "returned".
            journal.add("returned");
        });
    ASSERT_TRUE(waitFor([&] { return journal.contains("posted"); }));
    runOn(probe, [] {}); //< Anything still queued before this has run now.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"returned", "posted"}));
}

TEST(AioPollableTest, DestroyedOnAnyThreadItRunsNothingMore)
{
    Journal journal;

    // Inside its own handler.
    auto selfDestroying = std::make_unique<aio::Timer>();
    // The handler destroys the timer that is running it and then goes on. The pending wait holds
    // the Impl, and the handler was moved to a local, so both last until it returns.
    selfDestroying->start(1ms,
        [&]
        {
            selfDestroying.reset();
            journal.add("self destroyed");
        });
    ASSERT_TRUE(waitFor([&] { return journal.contains("self destroyed"); }));

    // On the test thread, once stopped, with a cancelled expiry still on its way.
    auto timer = std::make_unique<aio::Timer>();
    aio::Timer probe(timer->getAioThread());
    timer->start(20ms, [&] { journal.add("expired"); });
    std::promise<void> stopped;
    timer->pleaseStop([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(kGenerous), std::future_status::ready);
    timer.reset();
    // Due well after the 20 ms expiry and on the same thread, so "end" means the cancelled expiry
    // has had its chance.
    probe.start(60ms, [&] { journal.add("end"); });
    ASSERT_TRUE(waitFor([&] { return journal.contains("end"); }));
    EXPECT_FALSE(journal.contains("expired")) << journal.text();
}

// Destroyed on another thread, a pollable waits for its own handlers only: not at all when it
// holds none, however busy its thread is with other pollables' work; and, after its stop's
// handler has run, until that handler and what it captured are gone.
TEST(AioPollableTest, DestroyedOnAnotherThreadItWaitsOnlyForItsOwnHandlers)
{
    aio::Timer busy;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    busy.post(
        [&holding, released]
        {
            holding.set_value();
            released.wait();
        });
    // Until the handler is known to be running, the thread might not be blocked and the check
    // would prove nothing.
    holding.get_future().wait();

    auto neverUsed = std::make_unique<aio::Timer>();
    auto bound = std::make_unique<aio::Timer>(busy.getAioThread());
    auto socket = std::make_unique<TCPSocket>();
    socket->bindToAioThread(busy.getAioThread());
    // Runs the destructors on a helper thread, so that one that blocks shows up as a timeout
    // instead of hanging the test.
    auto destroyed = std::async(std::launch::async,
        [&]
        {
            neverUsed.reset();
            bound.reset();
            socket.reset();
        });
    const bool atOnce = destroyed.wait_for(kGenerous) == std::future_status::ready;
    // Must come before destroyed.wait(): a destructor that does wait for the busy handler could
    // otherwise never finish.
    release.set_value();
    destroyed.wait();
    EXPECT_TRUE(atOnce) << "a destructor waited for another pollable's handler";

    // The tail: the captures of the stop's handler go after the handler has woken the owner.
    struct Tail
    {
        std::atomic<bool>* gone;
        ~Tail()
        {
            std::this_thread::sleep_for(100ms); //< A slow tail, so that returning early shows.
            *gone = true;
        }
    };
    std::atomic<bool> tailGone{false};
    auto timer = std::make_unique<aio::Timer>();
    std::promise<void> stopped;
    // The shared pointer makes ~Tail run once, when the last copy of the handler goes. A Tail
    // captured by value would also be destroyed as a moved-from object and set the flag early.
    timer->pleaseStop([&stopped, tail = std::make_shared<Tail>(&tailGone)] { stopped.set_value(); });
    stopped.get_future().wait();
    timer.reset();
    EXPECT_TRUE(tailGone) << "the destructor returned while its own handler's captures were still alive";
}

//-------------------------------------------------------------------------------------------
// Shutdown

namespace {

// Body of the death test. The exit code tells what happened: 0 for a clean exit, 3 for the short
// timer, 4 for the one-hour timer, 5 for the read.
[[noreturn]] void exitWithWorkPending()
{
    Listener listener;
    aio::Timer timer;
    aio::Timer other;
    other.start(1h, [] { _exit(4); });

    QByteArray buffer;
    buffer.reserve(64);
    auto socket = std::make_unique<TCPSocket>();
    socket->bindToAioThread(timer.getAioThread());
    std::promise<void> reading;
    timer.post(
        [&]
        {
            socket->connectAsync(listener.address(),
                [&](int)
                {
                    socket->readSomeAsync(&buffer, [](int, std::size_t) { _exit(5); });
                    // Due while the thread is still busy: it must not run once the exit began.
                    timer.start(50ms, [] { _exit(3); });
                    // Keeps the thread busy for 500 ms, so the timer falls due at 50 ms with its
                    // handler unable to run before the exit has begun.
                    timer.post([] { std::this_thread::sleep_for(500ms); });
                    // Signalled last, so the main thread starts to exit with the read, the timer
                    // and the post already in place.
                    reading.set_value();
                });
        });
    reading.get_future().wait();
    // std::exit does not unwind the stack: the listener, timers and socket above stay undestroyed
    // while static objects are torn down.
    std::exit(0);
}

} // namespace

TEST(AioShutdownTest, ProcessExitsCleanlyWithPollablesAliveAndHandlersQueued)
{
    // This style runs the test binary anew for the child, instead of carrying on from a fork of a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithWorkPending(), ::testing::ExitedWithCode(0), "");
}

TEST(AioShutdownTest, UnloadingTheLibraryJoinsItsThreads)
{
    // Merging stderr into the pipe brings the probe's diagnostics into the failure message.
    const std::string command = std::string(AIO_UNLOAD_PROBE) + " " + AIO_UNLOAD_MODULE + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    // Reads to the end before pclose, so the probe cannot block on a full pipe.
    while (const auto n = fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}
