// Many managers on the shared I/O threads of the network library, through the built plugin:
// how they spread over the threads, what a release waits for, and host handlers that throw.

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;

// The network library runs one I/O thread per hardware thread, at least 2 and at most 8.
int ioThreadCount()
{
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

class ManagerThreadsTest: public ManagerTest
{
protected:
    ~ManagerThreadsTest() override { m_managers.clear(); } //< Before the handlers they call.

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startCamera());
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
    }

    // Starts `count` managers, each with its own handler, and waits for their connections.
    void startManagers(int count, const std::vector<std::string>& typeIds)
    {
        for (int i = 0; i < count; ++i)
        {
            m_ownHandlers.push_back(std::make_unique<vca_host::RecordingHandler>());
            m_managers.push_back(obtainManager());
            ASSERT_EQ(start(m_managers.back().get(), typeIds, m_ownHandlers.back().get()), Error::noError);
        }
        ASSERT_TRUE(m_camera->waitForAccepted(count, kWait));
        ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$",
            static_cast<std::size_t>(count), kWait));
    }

    std::vector<std::unique_ptr<vca_host::RecordingHandler>> m_ownHandlers;
};

// Every manager delivers on one thread, its check timer's stopped packets included, and
// consecutive managers take every thread of the pool in turn.
TEST_F(ManagerThreadsTest, ManagersSpreadOverEveryIoThreadAndKeepToOne)
{
    const int threads = ioThreadCount();
    const int managers = 2 * threads;
    ASSERT_NO_FATAL_FAILURE(startManagers(managers, {kMotionId}));
    m_camera->sendMessage("md");

    std::map<std::thread::id, int> managersPerThread;
    for (int i = 0; i < managers; ++i)
    {
        const auto& handler = *m_ownHandlers[static_cast<std::size_t>(i)];
        ASSERT_TRUE(handler.waitForCount(2, kWait)) << "manager " << i;
        const auto packets = handler.packets();
        EXPECT_EQ(packetKey(packets[0]), "+md");
        EXPECT_EQ(packetKey(packets[1]), "-md");
        EXPECT_EQ(packets[0].thread, packets[1].thread)
            << "manager " << i << ": its socket and its check timer are on different threads";
        ++managersPerThread[packets[0].thread];
    }
    EXPECT_EQ(static_cast<int>(managersPerThread.size()), threads)
        << managers << " managers used " << managersPerThread.size() << " of " << threads << " I/O threads";
    for (const auto& [thread, count]: managersPerThread)
        EXPECT_EQ(count, 2) << "the managers are not spread evenly";
}

// While another camera's handler holds an I/O thread, managers that have nothing of their own
// queued or running there are released at once: never started, or started and stopped.
TEST_F(ManagerThreadsTest, ReleaseWaitsOnlyForTheManagersOwnWork)
{
    HandlerGate gate;
    m_handler.setCallback([&gate](const vca_host::RecordedPacket& packet) { gate.pass(packet); });
    auto openGate = std::shared_ptr<void>(nullptr, [&gate](void*) { gate.openAll(); });

    m_managers.push_back(obtainManager());
    ASSERT_EQ(start(m_managers.back().get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());

    // Enough of each kind that every thread has some; the busy manager's thread among them.
    const int perKind = 2 * ioThreadCount();
    std::vector<ManagerPtr> idle;
    for (int i = 0; i < perKind; ++i)
    {
        idle.push_back(obtainManager());
        ManagerPtr stopped = obtainManager();
        ASSERT_EQ(start(stopped.get(), {kMotionId}), Error::noError);
        ASSERT_EQ(stopped->stopFetchingMetadata(), Error::noError);
        idle.push_back(std::move(stopped));
    }

    gate.close("+md");
    m_camera->sendMessage("md");
    ASSERT_TRUE(gate.waitForHeld("+md", 1, kWait));

    auto released = std::async(std::launch::async, [&idle] { idle.clear(); });
    const bool releasedWhileHeld = released.wait_for(kWait) == std::future_status::ready;
    gate.openAll();
    released.wait();
    EXPECT_TRUE(releasedWhileHeld) << "a release waited for another camera's handler";
    EXPECT_EQ(countMatching("VCA metadata manager destroyed$"), static_cast<std::size_t>(2 * perKind));
}

// The host's handler throws for a stopped packet: the other running events still stop on time.
TEST_F(ManagerThreadsTest, HandlerThatThrowsOnAStoppedPacketLeavesTheOtherEventsOnTime)
{
    m_handler.setCallback(
        [](const vca_host::RecordedPacket& packet)
        {
            if (packetKey(packet) == "-md")
                throw std::runtime_error("handler failure for the test");
        });
    m_managers.push_back(obtainManager());
    ASSERT_EQ(start(m_managers.back().get(), {kMotionId, kVcaId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    m_camera->sendMessage("md");
    ASSERT_TRUE(m_handler.waitForCount(1, kWait));
    m_camera->sendMessage("vca");
    ASSERT_TRUE(m_handler.waitForCount(4, kWait));
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "+vca", "-md", "-vca"}));

    // The connection was not touched by the check's failure: messages still come through.
    m_camera->sendMessage("md");
    EXPECT_TRUE(m_handler.waitForCount(5, kWait));
    EXPECT_EQ(countMatching("Receive failed|Next connection attempt"), 0U);
}

// The host's handler throws once, after taking a started packet: that is its packet's affair.
// The event runs as if the handler had returned and stops on time, the connection stays, and
// the messages after it, in the same read and later, are treated.
TEST_F(ManagerThreadsTest, HandlerThatThrowsOnAStartedPacketIsContainedToThatPacket)
{
    std::atomic<int> thrown{0};
    m_handler.setCallback(
        [&thrown](const vca_host::RecordedPacket& packet)
        {
            if (packetKey(packet) == "+vca" && thrown++ == 0)
                throw std::runtime_error("handler failure for the test");
        });
    m_managers.push_back(obtainManager());
    ASSERT_EQ(start(m_managers.back().get(), {kMotionId, kVcaId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    m_camera->sendMessage("md");
    ASSERT_TRUE(m_handler.waitForCount(1, kWait));
    // The failing packet's message and the next one arrive in one read.
    m_camera->sendRaw({rawMessage(messageBody("vca")) + rawMessage(messageBody("fd"))});
    ASSERT_TRUE(waitForMatching("Packed with undefined event type received\\. Uuid = fd$", 1, kWait))
        << "the message after the failing packet was not treated";
    ASSERT_TRUE(m_handler.waitForCount(4, kWait)) << "the event whose packet failed never stopped";
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "+vca", "-md", "-vca"}));
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(countMatching("The server's metadata handler failed on event \\[start\\] vca "
                            "\\(handler failure for the test\\)"),
        1U);

    // Still the same connection, and it delivers.
    m_camera->sendMessage("vca");
    ASSERT_TRUE(m_handler.waitForCount(5, kWait));
    EXPECT_EQ(packetSummary().back(), "+vca");
    EXPECT_EQ(m_camera->acceptedCount(), 1);
    EXPECT_EQ(m_camera->connectionCount(), 1);
    EXPECT_EQ(countMatching("Receive failed|Receive pass failed|Next connection attempt"), 0U);
    EXPECT_EQ(m_managers.back()->stopFetchingMetadata(), Error::noError); //< Before `thrown` goes.
}

// Managers that share I/O threads share their running events' timing: stopping some of them
// while their events run takes those events out, and every other event still stops once, no
// sooner than the hold time after its last start.
TEST_F(ManagerThreadsTest, StoppedManagersLeaveTheOthersEventsOnTime)
{
    const int managers = 3 * ioThreadCount();
    ASSERT_NO_FATAL_FAILURE(startManagers(managers, {kMotionId}));
    m_camera->sendMessage("md");
    for (int i = 0; i < managers; ++i)
        ASSERT_TRUE(m_ownHandlers[static_cast<std::size_t>(i)]->waitForCount(1, kWait)) << "manager " << i;
    // A second message restarts every event, so that stopped and running ones are interleaved
    // in the order they are due.
    m_camera->sendMessage("md");
    for (int i = 0; i < managers; ++i)
        ASSERT_TRUE(m_ownHandlers[static_cast<std::size_t>(i)]->waitForCount(2, kWait)) << "manager " << i;
    for (int i = 0; i < managers; i += 2)
        ASSERT_EQ(m_managers[static_cast<std::size_t>(i)]->stopFetchingMetadata(), Error::noError);

    for (int i = 1; i < managers; i += 2)
    {
        const auto& handler = *m_ownHandlers[static_cast<std::size_t>(i)];
        ASSERT_TRUE(handler.waitForCount(3, kWait)) << "manager " << i << ": its event never stopped";
        const auto packets = handler.packets();
        EXPECT_EQ(packetKey(packets[2]), "-md") << "manager " << i;
        EXPECT_GE(packets[2].receivedAt - packets[1].receivedAt, std::chrono::milliseconds(3000))
            << "manager " << i << ": stopped before the hold time";
    }
    // Each running event stopped once: one more restart of the running ones and their stops.
    m_camera->sendMessage("md");
    for (int i = 1; i < managers; i += 2)
        ASSERT_TRUE(m_ownHandlers[static_cast<std::size_t>(i)]->waitForCount(5, kWait)) << "manager " << i;
    for (int i = 0; i < managers; ++i)
    {
        const auto summary = m_ownHandlers[static_cast<std::size_t>(i)]->packets();
        std::vector<std::string> keys;
        for (const auto& packet: summary)
            keys.push_back(packetKey(packet));
        const std::vector<std::string> expected = i % 2 == 0
            ? std::vector<std::string>{"+md", "+md"}
            : std::vector<std::string>{"+md", "+md", "-md", "+md", "-md"};
        EXPECT_EQ(keys, expected) << "manager " << i << (i % 2 == 0 ? " (stopped)" : " (running)");
    }
}

} // namespace
} // namespace manager_test
