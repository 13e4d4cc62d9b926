#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include <vek/network/aio/timer.h>
#include <vek/network/socket_address.h>
#include <vek/network/tcp_socket.h>

using namespace std::chrono_literals;
using namespace vek::network;

namespace {

constexpr auto kGenerous = 10s;

template<class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds limit = kGenerous)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What handlers did, in order, from any thread.
class Journal
{
public:
    void add(std::string entry)
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    bool contains(const std::string& entry) const
    {
        const auto all = entries();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    // Entries after the first `marker`.
    std::vector<std::string> after(const std::string& marker) const
    {
        auto all = entries();
        auto it = std::find(all.begin(), all.end(), marker);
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

// Runs `work` on the thread of `probe` and waits for it. `probe` is a pollable that nothing
// else stops, so the post cannot be cancelled.
void runOn(aio::BasicPollable& probe, std::function<void()> work)
{
    std::promise<void> done;
    auto finished = done.get_future();
    probe.post(
        [&]
        {
            work();
            done.set_value();
        });
    ASSERT_EQ(finished.wait_for(kGenerous), std::future_status::ready) << "the I/O thread stalled";
}

// A loopback listener on an ephemeral port, with plain POSIX sockets.
class Listener
{
public:
    // `backlog` < 0: bound but not listening, so connects are refused.
    explicit Listener(int backlog = 8)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || (backlog >= 0 && listen(m_fd, backlog) != 0)
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            ADD_FAILURE() << "listener: " << std::strerror(errno);
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        for (const int fd: m_clients)
            close(fd);
        close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return m_port; }
    SocketAddress address() const { return SocketAddress(HostAddress::localhost, m_port); }

    // The next accepted connection, or -1 when none comes in time.
    int accept()
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1)
            return -1;
        return ::accept(m_fd, nullptr, nullptr);
    }

    // Fills the accept queue of a listener made with backlog 0, so that a further connect
    // gets no answer to its SYN.
    void fillBacklog()
    {
        for (int i = 0; i < 2; ++i)
        {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(m_port);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_clients.push_back(fd);
        }
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
};

bool sendAll(int fd, const std::string& data)
{
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// True when the peer of `fd` closed its end within the bound.
bool peerClosed(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1)
        return false;
    char byte = 0;
    return recv(fd, &byte, 1, 0) == 0;
}

} // namespace

//-------------------------------------------------------------------------------------------
// Threads and pollables

TEST(AioThreadsTest, PollablesSpreadOverThePoolAndShareAThreadWhenBound)
{
    std::vector<std::unique_ptr<aio::Timer>> unbound;
    std::set<aio::AioThread*> threads;
    for (int i = 0; i < 16; ++i)
        threads.insert(unbound.emplace_back(std::make_unique<aio::Timer>())->getAioThread());
    EXPECT_GE(threads.size(), 2u) << "pollables created without a thread are not spread";

    aio::Timer first;
    aio::Timer second(first.getAioThread());
    aio::Timer third;
    third.bindToAioThread(first.getAioThread());
    EXPECT_FALSE(first.isInSelfAioThread()) << "the test thread is no I/O thread";

    std::mutex mutex;
    std::vector<std::thread::id> ids;
    std::atomic<int> onOwnThread{0};
    aio::Timer* const timers[] = {&first, &second, &third};
    for (auto* timer: timers)
    {
        timer->start(1ms,
            [&, timer]
            {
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
    const auto started = std::chrono::steady_clock::now();
    timer.start(50ms,
        [&]
        {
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
                            probe.start(30ms, [&journal] { journal.add("end"); });
                        });
                    timer->start(0ms, [&journal] { journal.add("A"); });
                    std::this_thread::sleep_for(2ms);
                });
            ASSERT_TRUE(waitFor([&] { return journal.contains("end"); })) << c.name;
            if (c.expectedAfterCut)
            {
                ASSERT_TRUE(waitFor([&] { return journal.contains(c.expectedAfterCut); })) << c.name;
            }
            const auto afterCut = journal.after("cut");
            EXPECT_EQ(std::count(afterCut.begin(), afterCut.end(), "A"), 0)
                << c.name << ": the expired handler ran after the cut; journal: " << journal.text();
            runOn(probe, [&] { timer.reset(); });
        }
    }
}

TEST(AioPollableTest, PleaseStopHandlersRunInCallOrderAndTheTimerCanRestart)
{
    aio::Timer timer;
    Journal journal;
    std::atomic<int> offThread{0};
    timer.start(1h, [&] { journal.add("expired"); });
    constexpr int kStops = 5;
    for (int i = 0; i < kStops; ++i)
    {
        timer.pleaseStop(
            [&, i]
            {
                offThread += timer.isInSelfAioThread() ? 0 : 1;
                journal.add("stop" + std::to_string(i));
                if (i == kStops - 1)
                    timer.start(1ms, [&] { journal.add("restarted inside"); });
            });
    }
    ASSERT_TRUE(waitFor([&] { return journal.contains("restarted inside"); })) << journal.text();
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
            pollable.pleaseStopSync(true);
            pollable.post([&] { journal.add("posted"); });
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
    probe.start(60ms, [&] { journal.add("end"); });
    ASSERT_TRUE(waitFor([&] { return journal.contains("end"); }));
    EXPECT_FALSE(journal.contains("expired")) << journal.text();
}

//-------------------------------------------------------------------------------------------
// Addresses

TEST(SocketAddressTest, ParsesHostAndPort)
{
    struct Case
    {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* reason;
    };
    const Case cases[] = {
        {"10.0.0.5:40000", "10.0.0.5", 40000, "address and port"},
        {"camera.local:65535", "camera.local", 65535, "host name, largest port"},
        {"localhost:080", "localhost", 80, "leading zero"},
        {"camera", "camera", 0, "no port"},
        {"camera:", "camera", 0, "empty port"},
        {"camera:65536", "camera", 0, "port over 65535"},
        {"camera:-1", "camera", 0, "signed port"},
        {"camera:8o", "camera", 0, "not a number"},
        {"camera:100000", "camera", 0, "six digits"},
        {":80", "", 80, "empty host stays empty (never any host)"},
    };
    for (const auto& c: cases)
    {
        const SocketAddress fromQString{QString::fromUtf8(c.text)};
        const SocketAddress fromString{std::string(c.text)};
        EXPECT_EQ(fromQString.address().toString(), c.host) << c.reason << ": " << c.text;
        EXPECT_EQ(fromQString.port(), c.port) << c.reason << ": " << c.text;
        EXPECT_EQ(fromQString.isNull(), c.port == 0) << c.reason << ": " << c.text;
        EXPECT_EQ(fromString, fromQString) << c.reason << ": " << c.text;
    }

    const SocketAddress any(HostAddress::anyHost, 0);
    EXPECT_TRUE(any.isNull());
    EXPECT_EQ(any, SocketAddress());
    EXPECT_EQ(any.toString(), "0.0.0.0:0");
    EXPECT_EQ(SocketAddress(HostAddress::localhost, 9999).toString(), "127.0.0.1:9999");
}

//-------------------------------------------------------------------------------------------
// TCP socket

namespace {

struct ReadResult
{
    int errorCode = -1;
    std::size_t bytesRead = 0;
};

class TcpSocketTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOn(probe, [&] { socket = makeSocket(2); });
    }

    void TearDown() override
    {
        runOn(probe, [&] { socket.reset(); });
    }

    std::unique_ptr<TCPSocket> makeSocket(int family)
    {
        auto made = std::make_unique<TCPSocket>(family);
        EXPECT_TRUE(made->setNonBlockingMode(true));
        made->bindToAioThread(probe.getAioThread());
        EXPECT_TRUE(made->setRecvTimeout(15000));
        EXPECT_TRUE(made->setSendTimeout(15000));
        return made;
    }

    // The connect's code, or -1 when it did not complete in time.
    int connect(const SocketAddress& address)
    {
        std::promise<int> result;
        auto code = result.get_future();
        runOn(probe,
            [&]
            {
                socket->connectAsync(address,
                    [&](int errorCode)
                    {
                        completionsOnOwnThread += socket->isInSelfAioThread() ? 1 : 0;
                        result.set_value(errorCode);
                    });
            });
        return code.wait_for(kGenerous) == std::future_status::ready ? code.get() : -1;
    }

    ReadResult read(QByteArray& buffer)
    {
        std::promise<ReadResult> result;
        auto outcome = result.get_future();
        runOn(probe,
            [&]
            {
                socket->readSomeAsync(&buffer,
                    [&](int errorCode, std::size_t bytesRead)
                    {
                        completionsOnOwnThread += socket->isInSelfAioThread() ? 1 : 0;
                        result.set_value({errorCode, bytesRead});
                    });
            });
        return outcome.wait_for(kGenerous) == std::future_status::ready ? outcome.get() : ReadResult{};
    }

    aio::Timer probe;
    Listener listener;
    std::unique_ptr<TCPSocket> socket;
    std::atomic<int> completionsOnOwnThread{0};
};

} // namespace

TEST_F(TcpSocketTest, ConnectCompletesWithZeroOrAnErrnoCode)
{
    Listener refusing(-1);
    struct Case
    {
        const char* reason;
        int family;
        std::string address;
        int expected;
    };
    const std::string port = std::to_string(listener.port());
    const Case cases[] = {
        {"numeric loopback", 2, "127.0.0.1:" + port, 0},
        {"host name resolved", 2, "localhost:" + port, 0},
        {"nobody listens", 2, "127.0.0.1:" + std::to_string(refusing.port()), ECONNREFUSED},
        {"empty host is not taken as localhost", 2, ":" + port, EDESTADDRREQ},
        {"IPv6 family asked for", 10, "127.0.0.1:" + port, EAFNOSUPPORT},
    };
    for (const auto& c: cases)
    {
        runOn(probe, [&] { socket = makeSocket(c.family); });
        completionsOnOwnThread = 0;
        EXPECT_EQ(connect(SocketAddress(c.address)), c.expected) << c.reason;
        EXPECT_EQ(completionsOnOwnThread, 1) << c.reason << ": completion not on the socket's thread";
        if (c.expected == 0)
        {
            EXPECT_GE(listener.accept(), 0) << c.reason << ": the listener saw no connection";
        }
    }
}

TEST_F(TcpSocketTest, SendTimeoutBoundsAConnectThatGetsNoAnswer)
{
    Listener full(0);
    full.fillBacklog();
    runOn(probe, [&] { EXPECT_TRUE(socket->setSendTimeout(300)); });
    EXPECT_EQ(connect(full.address()), ETIMEDOUT);
}

TEST_F(TcpSocketTest, ReadAppendsIntoFreeCapacityWithoutReallocating)
{
    QByteArray buffer;
    buffer.reserve(16);
    buffer.append("ab");
    const char* const data = buffer.constData();
    const auto capacity = buffer.capacity();

    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    const std::string payload = "0123456789ABCDEFGHIJ"; //< More than the free capacity.
    ASSERT_TRUE(sendAll(peer, payload));

    while (buffer.size() < capacity)
    {
        const auto before = buffer.size();
        const auto result = read(buffer);
        ASSERT_EQ(result.errorCode, 0) << "after " << before << " bytes";
        ASSERT_GT(result.bytesRead, 0u);
        ASSERT_EQ(buffer.size(), before + static_cast<int>(result.bytesRead));
        ASSERT_EQ(buffer.constData(), data) << "the buffer was reallocated";
        ASSERT_EQ(buffer.capacity(), capacity) << "the buffer was reallocated";
    }
    EXPECT_EQ(buffer, "ab" + QByteArray::fromStdString(payload.substr(0, capacity - 2)));

    // Full: the read fails at once and writes nothing.
    const auto full = read(buffer);
    EXPECT_NE(full.errorCode, 0) << "a read into a full buffer succeeded";
    EXPECT_EQ(full.bytesRead, 0u);
    EXPECT_EQ(buffer.size(), capacity);

    // The bytes left over are still there for a reader with room again.
    buffer.resize(0);
    const auto rest = read(buffer);
    EXPECT_EQ(rest.errorCode, 0);
    EXPECT_EQ(buffer, QByteArray::fromStdString(payload.substr(capacity - 2)));
    EXPECT_GE(completionsOnOwnThread, 4);
    close(peer);
}

TEST_F(TcpSocketTest, PeerCloseCompletesWithZeroBytesAfterTheData)
{
    QByteArray buffer;
    buffer.reserve(64);
    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(sendAll(peer, "xy"));
    close(peer);

    const auto data = read(buffer);
    EXPECT_EQ(data.errorCode, 0);
    EXPECT_EQ(buffer, "xy");
    const auto closed = read(buffer);
    EXPECT_EQ(closed.errorCode, 0);
    EXPECT_EQ(closed.bytesRead, 0u);
}

TEST_F(TcpSocketTest, SilentPeerFailsTheReadAfterTheReceiveTimeout)
{
    QByteArray buffer;
    buffer.reserve(64);
    runOn(probe, [&] { EXPECT_TRUE(socket->setRecvTimeout(300)); });
    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    const auto result = read(buffer);
    EXPECT_EQ(result.errorCode, ETIMEDOUT);
    EXPECT_EQ(result.bytesRead, 0u);
    EXPECT_TRUE(buffer.isEmpty());
    close(peer);
}

TEST_F(TcpSocketTest, DestroyedOnItsThreadItsOutstandingCompletionNeverRuns)
{
    QByteArray buffer;
    buffer.reserve(64);
    std::atomic<int> completions{0};

    // A read outstanding: the peer sees the close, then writes into the void.
    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    runOn(probe,
        [&]
        {
            socket->readSomeAsync(&buffer, [&](int, std::size_t) { ++completions; });
            socket.reset();
        });
    EXPECT_TRUE(peerClosed(peer));
    sendAll(peer, "late");
    close(peer);

    // A connect outstanding, to a listener that never answers.
    Listener full(0);
    full.fillBacklog();
    runOn(probe,
        [&]
        {
            socket = makeSocket(2);
            socket->connectAsync(full.address(), [&](int) { ++completions; });
        });
    runOn(probe, [&] { socket.reset(); });

    runOn(probe, [] {}); //< Cancelled completions were queued before this.
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(buffer.isEmpty()) << "a destroyed socket wrote into the buffer";
}

TEST_F(TcpSocketTest, CompletionMayReplaceTheSocket)
{
    QByteArray buffer;
    buffer.reserve(64);
    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    close(peer);

    std::promise<int> reconnected;
    runOn(probe,
        [&]
        {
            socket->readSomeAsync(&buffer,
                [&](int, std::size_t)
                {
                    socket = makeSocket(2); //< Destroys the socket whose completion this is.
                    socket->connectAsync(
                        listener.address(), [&](int errorCode) { reconnected.set_value(errorCode); });
                });
        });
    auto result = reconnected.get_future();
    ASSERT_EQ(result.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

TEST_F(TcpSocketTest, ReadWithoutConnectionOrBufferFailsOnTheSocketsThread)
{
    QByteArray buffer;
    buffer.reserve(8);
    struct Case
    {
        const char* reason;
        QByteArray* buffer;
        int expected;
    };
    const Case cases[] = {
        {"never connected", &buffer, ENOTCONN},
        {"no buffer", nullptr, EINVAL},
    };
    for (const auto& c: cases)
    {
        completionsOnOwnThread = 0;
        std::promise<int> result;
        auto code = result.get_future();
        std::atomic<bool> insideTheCall{false};
        runOn(probe,
            [&]
            {
                insideTheCall = true;
                socket->readSomeAsync(c.buffer,
                    [&](int errorCode, std::size_t)
                    {
                        EXPECT_FALSE(insideTheCall) << c.reason << ": completed inside the call";
                        completionsOnOwnThread += socket->isInSelfAioThread() ? 1 : 0;
                        result.set_value(errorCode);
                    });
                insideTheCall = false;
            });
        ASSERT_EQ(code.wait_for(kGenerous), std::future_status::ready) << c.reason;
        EXPECT_EQ(code.get(), c.expected) << c.reason;
        EXPECT_EQ(completionsOnOwnThread, 1) << c.reason;
    }
    EXPECT_TRUE(buffer.isEmpty());
}

//-------------------------------------------------------------------------------------------
// Shutdown

namespace {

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
                    timer.post([] { std::this_thread::sleep_for(500ms); });
                    reading.set_value();
                });
        });
    reading.get_future().wait();
    std::exit(0);
}

} // namespace

TEST(AioShutdownTest, ProcessExitsCleanlyWithPollablesAliveAndHandlersQueued)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithWorkPending(), ::testing::ExitedWithCode(0), "");
}

TEST(AioShutdownTest, UnloadingTheLibraryJoinsItsThreads)
{
    const std::string command = std::string(AIO_UNLOAD_PROBE) + " " + AIO_UNLOAD_MODULE + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    while (const auto n = fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}
