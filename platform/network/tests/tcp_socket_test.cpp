/*
 * Drives TCPSocket's asynchronous connect and read over loopback against a plain POSIX listener,
 * and checks error codes, byte counts, time-outs and what happens when a socket is destroyed. The
 * fixture binds its sockets to one I/O thread: a test posts work there with runOn, the completion
 * passes its outcome back through a promise, and the test thread waits on the future. Sockets are
 * created, used and destroyed on that thread, so a test can tell exactly what was still
 * outstanding when a socket went. An empty task posted afterwards lets work queued earlier run
 * first.
 */
#include <chrono>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include <vek/network/aio/timer.h>
#include <vek/network/socket_address.h>
#include <vek/network/tcp_socket.h>

#include "network_test_support.h"

using namespace std::chrono_literals;
using namespace vek::network;
using namespace network_test;

namespace {

// The defaults mean "no completion in time": read() returns a default ReadResult then, and -1 is
// neither success, which is 0, nor an errno code, which is positive.
struct ReadResult
{
    int errorCode = -1;
    std::size_t bytesRead = 0;
};

// A socket of its own with a receive time-out, connected to the listener, and what its read
// gave.
struct TimedReader
{
    const char* reason;
    unsigned int timeoutMs;
    // Tells which outcome to expect: data with code 0 when true, ETIMEDOUT when false.
    bool peerWrites;
    std::unique_ptr<TCPSocket> socket;
    // The listener's end of the connection, a raw descriptor that closeReaders closes.
    int peer = -1;
    QByteArray buffer;
    std::promise<ReadResult> result;
    // Taken just before the read starts, so a measured wait covers the whole time-out and can be
    // held against it as a lower bound.
    std::chrono::steady_clock::time_point started;
};

// Gives each test a listener and an unconnected socket bound to the probe's thread. The helpers
// that call runOn block until that thread has answered, so they belong on the test thread; called
// from a completion they would wait for themselves.
class TcpSocketTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOn(probe, [&] { socket = makeSocket(2); });
    }

    void TearDown() override
    {
        // Done on the socket's own thread, so no completion can be running while the socket goes.
        runOn(probe, [&] { socket.reset(); });
    }

    std::unique_ptr<TCPSocket> makeSocket(int family)
    {
        auto made = std::make_unique<TCPSocket>(family);
        EXPECT_TRUE(made->setNonBlockingMode(true));
        // Settles where completions run, so it comes before any asynchronous call. Tasks and
        // completions then follow one another on a single thread.
        made->bindToAioThread(probe.getAioThread());
        // Both time-outs are 15 s, longer than the 10 s of kGenerous, so a stuck operation shows
        // as the helper's -1 and not as ETIMEDOUT. Tests about time-outs set a shorter one
        // themselves.
        EXPECT_TRUE(made->setRecvTimeout(15000));
        EXPECT_TRUE(made->setSendTimeout(15000));
        return made;
    }

    // The connect's code, or -1 when it did not complete in time.
    int connect(const SocketAddress& address)
    {
        std::promise<int> result;
        auto code = result.get_future();
        // runOn waits only for the call that starts the connect; the outcome comes later, through
        // the promise, from a completion on the same thread.
        runOn(probe,
            [&]
            {
                socket->connectAsync(address,
                    [&](int errorCode)
                    {
                        // Only a completion on the right thread counts, so a test can compare the
                        // total with the number of operations it started.
                        completionsOnOwnThread += socket->isInSelfAioThread() ? 1 : 0;
                        result.set_value(errorCode);
                    });
            });
        return code.wait_for(kGenerous) == std::future_status::ready ? code.get() : -1;
    }

    // Starts one read and blocks until it completes. The socket appends to the caller's buffer
    // from the I/O thread, so the buffer must not be touched in between.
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

    // Makes the reader's socket on the probe's thread and connects it to the listener.
    void connectReader(TimedReader& r)
    {
        std::promise<int> connected;
        runOn(probe,
            [&]
            {
                r.socket = makeSocket(2);
                // Replaces the 15 s that makeSocket has just set.
                EXPECT_TRUE(r.socket->setRecvTimeout(r.timeoutMs));
                r.socket->connectAsync(listener.address(), [&](int code) { connected.set_value(code); });
            });
        ASSERT_EQ(connected.get_future().get(), 0) << r.reason;
        // Accepting right after each connect pairs this peer with this reader; with several
        // connections waiting, the match would hang on the order of the queue.
        r.peer = listener.accept();
        ASSERT_GE(r.peer, 0) << r.reason;
    }

    // Destroys the readers' sockets on their thread and closes their peers.
    template<std::size_t N>
    void closeReaders(TimedReader (&readers)[N])
    {
        // The sockets go first, on their own thread, so no late completion can reach a reader or
        // its buffer. The peers are plain descriptors and can be closed from the test thread.
        runOn(probe,
            [&]
            {
                for (TimedReader& r: readers)
                    r.socket.reset();
            });
        for (TimedReader& r: readers)
            close(r.peer);
    }

    // Used only for its thread. Declared first and so destroyed last, it outlives the listener and
    // the socket bound to it.
    aio::Timer probe;
    Listener listener;
    std::unique_ptr<TCPSocket> socket;
    // Written on the I/O thread and read on the test thread, hence atomic.
    std::atomic<int> completionsOnOwnThread{0};
};

} // namespace

TEST_F(TcpSocketTest, ConnectCompletesWithZeroOrAnErrnoCode)
{
    // Bound without listening, it holds its port for the whole test, so no other program can start
    // listening there and turn the refusal into a success.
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
        // A fresh socket for each case, since the family is fixed at construction; the assignment
        // also destroys the previous one on its own thread.
        runOn(probe, [&] { socket = makeSocket(c.family); });
        // The count adds up over connects, so each case starts from zero.
        completionsOnOwnThread = 0;
        EXPECT_EQ(connect(SocketAddress(c.address)), c.expected) << c.reason;
        EXPECT_EQ(completionsOnOwnThread, 1) << c.reason << ": completion not on the socket's thread";
        if (c.expected == 0)
        {
            // Taking the connection also empties the queue, so a later case cannot pass on the
            // strength of an earlier connect.
            EXPECT_GE(listener.accept(), 0) << c.reason << ": the listener saw no connection";
        }
    }
}

// The connect is bounded by the send time-out. At 300 ms it ends far inside the helper's 10 s
// wait, so ETIMEDOUT comes from the socket, whereas a connect that hung would give -1.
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
    // Address and capacity are noted before the first read; either one changing later would mean
    // that a read had reallocated the buffer.
    const char* const data = buffer.constData();
    const auto capacity = buffer.capacity();

    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    // With a capacity of exactly 16, "ab" leaves room for 14 of these 20 bytes, up to "D", and
    // "EFGHIJ" has to wait in the socket.
    const std::string payload = "0123456789ABCDEFGHIJ"; //< More than the free capacity.
    ASSERT_TRUE(sendAll(peer, payload));

    // A stream may hand over its bytes in pieces, so the number of reads is open. Each must bring
    // at least one byte, or the loop would not end.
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
    // The code must differ from 0 here, because code 0 with zero bytes is how a closed peer is
    // reported.
    EXPECT_NE(full.errorCode, 0) << "a read into a full buffer succeeded";
    EXPECT_EQ(full.bytesRead, 0u);
    EXPECT_EQ(buffer.size(), capacity);

    // The bytes left over are still there for a reader with room again.
    buffer.resize(0);
    const auto rest = read(buffer);
    EXPECT_EQ(rest.errorCode, 0);
    EXPECT_EQ(buffer, QByteArray::fromStdString(payload.substr(capacity - 2)));
    // At least four: the connect, one or more reads in the loop, the read into the full buffer and
    // the last one.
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
    // Closed before the first read, so the two bytes and the end of the stream are both on their
    // way. The data must still be delivered first, and the end only by the next read.
    close(peer);

    const auto data = read(buffer);
    EXPECT_EQ(data.errorCode, 0);
    EXPECT_EQ(buffer, "xy");
    const auto closed = read(buffer);
    EXPECT_EQ(closed.errorCode, 0);
    EXPECT_EQ(closed.bytesRead, 0u);
}

// Silence is an error, unlike a peer's close: the read reports ETIMEDOUT with zero bytes and
// leaves the buffer empty.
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

// The receive timeout counts from each read's own start, also when reads follow each other
// within one timeout.
TEST_F(TcpSocketTest, ReadAfterACompletedReadGetsTheWholeReceiveTimeout)
{
    QByteArray buffer;
    buffer.reserve(64);
    runOn(probe, [&] { EXPECT_TRUE(socket->setRecvTimeout(300)); });
    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    std::thread writer(
        [peer]
        {
            std::this_thread::sleep_for(200ms); // the pace of the peer, not a wait for a result
            sendAll(peer, "x");
        });
    // The byte comes about 200 ms into a 300 ms time-out. If the second read still ran on the
    // first one's deadline, it would end after roughly 100 ms and fail the check on its wait.
    const auto first = read(buffer);
    writer.join();
    EXPECT_EQ(first.errorCode, 0);
    EXPECT_EQ(buffer, "x");

    // The clock is read before the read is posted, so the wait can only be measured too long, not
    // too short.
    const auto secondStart = std::chrono::steady_clock::now();
    const auto second = read(buffer);
    const auto waited = std::chrono::steady_clock::now() - secondStart;
    EXPECT_EQ(second.errorCode, ETIMEDOUT);
    EXPECT_GE(waited, 300ms) << "timed out after "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                             << " ms, counted from the first read";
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
            // Start and destruction share one task, so the thread has no chance to deliver
            // anything in between and the read is surely outstanding when the socket goes.
            socket->readSomeAsync(&buffer, [&](int, std::size_t) { ++completions; });
            socket.reset();
        });
    // Seeing the end of the stream proves that destroying the socket closed its connection
    // although a read was pending.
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
    // Destroyed in a task of its own, so the connect has been handed over to the thread's event
    // handling by then.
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
    // The close is there only to make the read below complete.
    close(peer);

    std::promise<int> reconnected;
    runOn(probe,
        [&]
        {
            // The handler goes on after destroying the socket that called it, so the socket's code
            // must not touch its own members once the handler has run.
            socket->readSomeAsync(&buffer,
                [&](int, std::size_t)
                {
                    socket = makeSocket(2); //< Destroys the socket whose completion this is.
                    socket->connectAsync(
                        listener.address(), [&](int errorCode) { reconnected.set_value(errorCode); });
                });
        });
    // The promise keeps its value, so taking the future after the completion may already have run
    // loses nothing.
    auto result = reconnected.get_future();
    ASSERT_EQ(result.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

// Reads started from a read handler while bytes keep waiting: a long stream through a small
// buffer arrives whole and in order, every completion on the socket's thread; a socket
// destroyed in the handler right after starting such a read calls nothing more and leaves the
// buffer as it was.
TEST_F(TcpSocketTest, ReadsChainedFromTheHandlerKeepTheStreamWholeAndStopWithTheSocket)
{
    std::string payload(256 * 1024, '\0');
    // The pattern repeats every 251 bytes, which does not divide the buffer's 4096: byte 4096 is
    // 80, not 0. A block of that size lost, doubled or swapped therefore shows up in the
    // comparison.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i % 251);
    QByteArray buffer;
    buffer.reserve(4096);
    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    // On a thread of its own because send may block while the kernel's buffers are full, and the
    // reads that drain them start only further down.
    std::thread writer([&] { sendAll(peer, payload); });

    std::string received;
    int reads = 0;
    std::promise<int> done;
    std::function<void()> readNext;
    // The handler calls this function again through the reference, so one read follows another and
    // no two are outstanding on the same buffer. With 4096 bytes of room, 256 KiB takes at least
    // 64 rounds.
    readNext = [&]
    {
        socket->readSomeAsync(&buffer,
            [&](int errorCode, std::size_t)
            {
                ++reads;
                completionsOnOwnThread += socket->isInSelfAioThread() ? 1 : 0;
                received.append(buffer.constData(), static_cast<std::size_t>(buffer.size()));
                // Makes room for the next read; without it the buffer would fill up and the read
                // would fail.
                buffer.resize(0);
                // The peer stays open, so no end of stream will come: the byte count has to end
                // the chain.
                if (errorCode != 0 || received.size() >= payload.size())
                    return done.set_value(errorCode);
                readNext();
            });
    };
    runOn(probe, readNext);
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(kGenerous), std::future_status::ready);
    writer.join();
    EXPECT_EQ(finished.get(), 0);
    EXPECT_TRUE(received == payload) << "the stream arrived changed, " << received.size() << " bytes";
    // One more than the reads, because connect() counted its own completion.
    EXPECT_EQ(completionsOnOwnThread.load(), reads + 1);

    // Bytes waiting behind a full read; the handler starts the next read, then destroys the socket.
    ASSERT_TRUE(sendAll(peer, std::string(64 * 1024, 'x')));
    std::promise<void> firstDone;
    std::atomic<int> laterCompletions{0};
    runOn(probe,
        [&]
        {
            socket->readSomeAsync(&buffer,
                [&](int, std::size_t)
                {
                    buffer.resize(0);
                    // The first read takes no more than the buffer holds out of 64 KiB, so bytes
                    // are already waiting when this one starts. It could complete at once, and the
                    // reset right after it must still prevent that.
                    socket->readSomeAsync(&buffer, [&](int, std::size_t) { ++laterCompletions; });
                    socket.reset();
                    firstDone.set_value();
                });
        });
    ASSERT_EQ(firstDone.get_future().wait_for(kGenerous), std::future_status::ready);
    // By the time this empty task has run, a completion queued before it would have been counted.
    runOn(probe, [] {});
    EXPECT_EQ(laterCompletions, 0);
    EXPECT_TRUE(buffer.isEmpty()) << buffer.size() << " bytes of a read the socket's end cut off";
    close(peer);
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
    // The socket is not connected in either case, so the second row also shows that a missing
    // buffer is reported ahead of a missing connection.
    const Case cases[] = {
        {"never connected", &buffer, ENOTCONN},
        {"no buffer", nullptr, EINVAL},
    };
    for (const auto& c: cases)
    {
        completionsOnOwnThread = 0;
        std::promise<int> result;
        auto code = result.get_future();
        // True only while readSomeAsync is on the stack. Call and completion share a thread, so a
        // completion that sees it set was run from inside the call, before the caller had finished
        // its own step.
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

// Sockets reading on one thread share its deadline list: each read times out after its own
// receive time-out, in the order of the deadlines, whatever order the reads started in, and a
// read that gets data is not timed out.
TEST_F(TcpSocketTest, ReadsOnOneThreadTimeOutEachAfterItsOwnReceiveTimeout)
{
    TimedReader readers[] = {
        {"long time-out, started first", 900, false, {}, -1, {}, {}, {}},
        {"short time-out, started later: comes due first", 200, false, {}, -1, {}, {}, {}},
        {"short time-out, but the peer writes", 200, true, {}, -1, {}, {}, {}},
    };
    // Filled only on the I/O thread, and read by the test once all three reads have completed.
    std::vector<int> completionOrder;
    for (std::size_t i = 0; i < std::size(readers); ++i)
    {
        readers[i].buffer.reserve(64);
        ASSERT_NO_FATAL_FAILURE(connectReader(readers[i]));
    }
    runOn(probe,
        [&]
        {
            // All reads start in one task, the longest time-out first, so the later ones have to
            // be placed ahead of a deadline already in the list.
            for (std::size_t i = 0; i < std::size(readers); ++i)
            {
                TimedReader& r = readers[i];
                r.started = std::chrono::steady_clock::now();
                r.socket->readSomeAsync(&r.buffer,
                    [&r, &completionOrder, i](int errorCode, std::size_t bytesRead)
                    {
                        // Recorded before the promise is set, so whoever has waited for the result
                        // also finds the entry.
                        completionOrder.push_back(static_cast<int>(i));
                        r.result.set_value({errorCode, bytesRead});
                    });
            }
        });
    sendAll(readers[2].peer, "data");

    for (TimedReader& r: readers)
    {
        auto outcome = r.result.get_future();
        ASSERT_EQ(outcome.wait_for(kGenerous), std::future_status::ready) << r.reason;
        const auto result = outcome.get();
        // Good as a lower bound only: the loop waits out the 900 ms reader first, so the clock is
        // read late for the other two. Which read ended first is told by completionOrder.
        const auto waited = std::chrono::steady_clock::now() - r.started;
        if (r.peerWrites)
        {
            EXPECT_EQ(result.errorCode, 0) << r.reason;
            EXPECT_EQ(r.buffer, "data") << r.reason;
            continue;
        }
        EXPECT_EQ(result.errorCode, ETIMEDOUT) << r.reason;
        EXPECT_GE(waited, std::chrono::milliseconds(r.timeoutMs)) << r.reason << ": timed out early";
    }
    // Lets the handler that set the last promise return before the list is read and the sockets
    // are destroyed.
    runOn(probe, [&] {});
    ASSERT_EQ(completionOrder.size(), 3u);
    // The long time-out completes last: the short one did not wait behind it.
    EXPECT_EQ(completionOrder.back(), 0)
        << "the read with the longer time-out completed before a shorter one";
    closeReaders(readers);
}

// A time-out's completion may destroy another socket whose read is due at the same moment:
// that socket's completion never runs.
TEST_F(TcpSocketTest, TimeOutCompletionMayDestroyAnotherSocketDueAtTheSameTime)
{
    std::unique_ptr<TCPSocket> other;
    QByteArray buffer;
    QByteArray otherBuffer;
    buffer.reserve(16);
    otherBuffer.reserve(16);
    runOn(probe, [&] { EXPECT_TRUE(socket->setRecvTimeout(200)); });
    ASSERT_EQ(connect(listener.address()), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    std::promise<int> otherConnected;
    runOn(probe,
        [&]
        {
            other = makeSocket(2);
            EXPECT_TRUE(other->setRecvTimeout(200));
            other->connectAsync(listener.address(), [&](int code) { otherConnected.set_value(code); });
        });
    ASSERT_EQ(otherConnected.get_future().get(), 0);
    const int otherPeer = listener.accept();
    ASSERT_GE(otherPeer, 0);

    std::atomic<int> otherCompletions{0};
    std::promise<int> first;
    runOn(probe,
        [&]
        {
            // Both deadlines are linked in the same task, so they fall in the same expiry.
            socket->readSomeAsync(&buffer,
                [&](int errorCode, std::size_t)
                {
                    // Runs on the thread both sockets belong to, while the other read is due as
                    // well, so the expiry must not go on to an entry that has just vanished. It
                    // also leaves the pointer empty, with nothing to destroy on the test thread.
                    other.reset();
                    first.set_value(errorCode);
                });
            // Started second with the same 200 ms, so its deadline is not ahead of the first one
            // and the first handler gets to run before it.
            other->readSomeAsync(&otherBuffer, [&](int, std::size_t) { ++otherCompletions; });
        });
    auto outcome = first.get_future();
    ASSERT_EQ(outcome.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(outcome.get(), ETIMEDOUT);
    runOn(probe, [] {}); //< Anything left of the destroyed socket was queued before this.
    EXPECT_EQ(otherCompletions, 0) << "a destroyed socket's read completed";
    close(peer);
    close(otherPeer);
}

// The soonest read gets its data: the thread's one timer then serves the next deadlines, one
// close behind (the timer fires early and is set again) and one far behind (the timer is set
// again at once); each still times out, none before its own time-out.
TEST_F(TcpSocketTest, DeadlinesBehindACompletedReadStillTimeOut)
{
    // Listed by deadline, so the loop that waits reads the clock soon after each completion. Once
    // the 300 ms read is done, the others are due about 100 ms and 1200 ms after its deadline.
    TimedReader readers[] = {
        {"soonest, gets data", 300, true, {}, -1, {}, {}, {}},
        {"due shortly after the soonest", 400, false, {}, -1, {}, {}, {}},
        {"due long after the soonest", 1500, false, {}, -1, {}, {}, {}},
    };
    for (TimedReader& r: readers)
    {
        r.buffer.reserve(16);
        ASSERT_NO_FATAL_FAILURE(connectReader(r));
    }
    runOn(probe,
        [&]
        {
            for (TimedReader& r: readers)
            {
                r.started = std::chrono::steady_clock::now();
                r.socket->readSomeAsync(&r.buffer,
                    [&r](int errorCode, std::size_t bytesRead) {
                        r.result.set_value({errorCode, bytesRead});
                    });
            }
        });
    // Sent once all three reads are under way, so the soonest deadline is dropped while the other
    // two are still pending.
    sendAll(readers[0].peer, "x");
    for (TimedReader& r: readers)
    {
        auto outcome = r.result.get_future();
        // This wait catches a deadline that was forgotten when the soonest read completed: its
        // read would not end, and the wait would run out after 10 s.
        ASSERT_EQ(outcome.wait_for(kGenerous), std::future_status::ready) << r.reason << ": never completed";
        const auto result = outcome.get();
        const auto waited = std::chrono::steady_clock::now() - r.started;
        if (r.peerWrites)
        {
            EXPECT_EQ(result.errorCode, 0) << r.reason;
            continue;
        }
        EXPECT_EQ(result.errorCode, ETIMEDOUT) << r.reason;
        EXPECT_GE(waited, std::chrono::milliseconds(r.timeoutMs)) << r.reason << ": timed out early";
    }
    closeReaders(readers);
}
