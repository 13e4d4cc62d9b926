// The notification connection over the real 30-second reconnection delay: a camera that
// refuses, one that closes, one that goes silent; each case waits the delay for real.

#include <atomic>
#include <stdexcept>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;

constexpr auto kDelayMin = 29s;
constexpr auto kDelayMax = 36s;
constexpr auto kLongWait = 60s;

class ManagerReconnectTest: public ManagerTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startCamera());
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
        m_managers.push_back(obtainManager());
    }

    vek::sdk::metadata::CameraManager* manager() { return m_managers.back().get(); }

    // Waits for the next connection and says how long after `since` it came.
    std::chrono::steady_clock::duration waitForConnection(
        int acceptedCount, std::chrono::steady_clock::time_point since)
    {
        EXPECT_TRUE(m_camera->waitForAccepted(acceptedCount, kLongWait));
        return std::chrono::steady_clock::now() - since;
    }

    // Connection number `acceptedCount` comes one delay after `since` and is established.
    void expectReconnectedAfterTheDelay(int acceptedCount, std::chrono::steady_clock::time_point since)
    {
        const auto delay = waitForConnection(acceptedCount, since);
        EXPECT_GE(delay, kDelayMin);
        EXPECT_LE(delay, kDelayMax);
        ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$",
            static_cast<std::size_t>(acceptedCount), kWait));
    }

    void expectWorkingEvents()
    {
        ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 1, kWait));
        const std::size_t before = m_handler.count();
        m_camera->sendMessage("md");
        EXPECT_TRUE(m_handler.waitForCount(before + 1, kWait));
        EXPECT_EQ(packetSummary().back(), "+md");
    }
};

TEST_F(ManagerReconnectTest, RefusedConnectIsRetriedAfterTheDelay)
{
    m_camera->setAccepting(false);
    ASSERT_EQ(start(manager(), {kMotionId}), Error::noError);
    ASSERT_TRUE(waitForMatching("Failed to connect to VCA camera notification server\\. "
                                "Next connection attempt in 30 seconds\\.$",
        1, kWait));
    const auto failedAt = std::chrono::steady_clock::now();
    m_camera->setAccepting(true);

    const auto delay = waitForConnection(1, failedAt);
    EXPECT_GE(delay, kDelayMin);
    EXPECT_LE(delay, kDelayMax);
    expectWorkingEvents();
}

TEST_F(ManagerReconnectTest, ClosedConnectionIsReplacedAndEventsKeepTheirTiming)
{
    ASSERT_EQ(start(manager(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    m_camera->sendMessage("md");
    ASSERT_TRUE(m_handler.waitForCount(1, kWait));
    // A partial header is left in the buffer when the camera closes.
    m_camera->sendRaw({rawMessage(messageBody("md")).substr(0, 10)});
    ASSERT_TRUE(waitForMatching("Message header is not complete, buffer size = 10$", 1, kWait));
    m_camera->closeConnections();
    ASSERT_TRUE(waitForMatching("Receive failed\\. Connection broken or closed\\. "
                                "Next connection attempt in 30 seconds\\.$",
        1, kWait));
    const auto closedAt = std::chrono::steady_clock::now();

    // The running event stops on time while the manager waits to reconnect.
    ASSERT_TRUE(m_handler.waitForCount(2, kWait));
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "-md"}));

    ASSERT_NO_FATAL_FAILURE(expectReconnectedAfterTheDelay(2, closedAt));
    // The new connection starts from an empty buffer: a whole message is read as one.
    m_camera->sendMessage("md");
    ASSERT_TRUE(m_handler.waitForCount(3, kWait));
    EXPECT_EQ(countMatching("Corrupted message"), 0U);
}

TEST_F(ManagerReconnectTest, SilentCameraTimesOutAndIsReconnected)
{
    m_camera->setStalled(true); // accepts, sends nothing, not even heartbeats
    ASSERT_EQ(start(manager(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    const auto connectedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForMatching("Receive failed\\. Connection broken or closed", 1, kLongWait));
    const auto silence = std::chrono::steady_clock::now() - connectedAt;
    EXPECT_GE(silence, 14s);
    EXPECT_LE(silence, 20s);
    const auto failedAt = std::chrono::steady_clock::now();
    m_camera->setStalled(false);

    ASSERT_NO_FATAL_FAILURE(expectReconnectedAfterTheDelay(2, failedAt));
    const std::size_t before = m_handler.count();
    m_camera->sendMessage("md");
    EXPECT_TRUE(m_handler.waitForCount(before + 1, kWait));
}

TEST_F(ManagerReconnectTest, StopWhileWaitingCancelsTheNextAttempt)
{
    m_camera->setAccepting(false);
    ASSERT_EQ(start(manager(), {kMotionId}), Error::noError);
    ASSERT_TRUE(waitForMatching("Failed to connect to VCA camera notification server", 1, kWait));
    ASSERT_EQ(manager()->stopFetchingMetadata(), Error::noError);
    m_camera->setAccepting(true);
    // Past the moment the cancelled attempt was due.
    EXPECT_FALSE(m_camera->waitForAccepted(1, kDelayMax));
    EXPECT_EQ(countMatching("Failed to connect to VCA camera notification server"), 1U);
}

// A camera that keeps refusing gets one attempt each delay, and no more: every attempt's
// failure line comes one delay after the one before.
TEST_F(ManagerReconnectTest, RepeatedRefusalsGiveOneAttemptEachDelay)
{
    const std::string failed = "Failed to connect to VCA camera notification server\\. "
                               "Next connection attempt in 30 seconds\\.$";
    m_camera->setAccepting(false);
    ASSERT_EQ(start(manager(), {kMotionId}), Error::noError);
    ASSERT_TRUE(waitForMatching(failed, 1, kWait));
    auto previous = std::chrono::steady_clock::now();
    // Two retries after the first attempt, each measured from the failure before it.
    for (std::size_t attempt = 2; attempt <= 3; ++attempt)
    {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ASSERT_TRUE(waitForMatching(failed, attempt, kLongWait));
        const auto now = std::chrono::steady_clock::now();
        EXPECT_GE(now - previous, kDelayMin);
        EXPECT_LE(now - previous, kDelayMax);
        EXPECT_EQ(countMatching(failed), attempt) << "more than one attempt in a delay";
        previous = now;
    }
    EXPECT_EQ(manager()->stopFetchingMetadata(), Error::noError);
}

// A start while the delay runs connects at once and takes the place of the pending attempt:
// when the delay would have ended, no second connection is made.
TEST_F(ManagerReconnectTest, StartWhileTheDelayRunsConnectsOnceAndTheDelayNeverFires)
{
    m_camera->setAccepting(false);
    ASSERT_EQ(start(manager(), {kMotionId}), Error::noError);
    ASSERT_TRUE(waitForMatching("Failed to connect to VCA camera notification server", 1, kWait));
    m_camera->setAccepting(true);
    ASSERT_EQ(start(manager(), {kMotionId}), Error::noError);
    ASSERT_TRUE(m_camera->waitForAccepted(1, kWait)) << "the start did not connect";
    ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 1, kWait));

    // Past the moment the replaced attempt was due.
    EXPECT_FALSE(m_camera->waitForAccepted(2, kDelayMax)) << "the pending attempt connected as well";
    EXPECT_EQ(countMatching("Connection to VCA camera notification server established$"), 1U);
    EXPECT_EQ(countMatching("Failed to connect to VCA camera notification server"), 1U);
    EXPECT_TRUE(m_camera->waitForConnectionCount(1, kWait));
    expectWorkingEvents();
}

// The end of the delay is already queued on the I/O thread when the host's stop is queued
// behind it: another camera's handler holds the thread meanwhile. After the stop has returned,
// the manager must not connect again.
TEST_F(ManagerReconnectTest, StopQueuedBehindTheEndOfTheDelayLeavesNoConnection)
{
    HandlerGate gate;
    m_handler.setCallback([&gate](const vca_host::RecordedPacket& packet) { gate.pass(packet); });
    auto openGate = std::shared_ptr<void>(nullptr, [&gate](void*) { gate.openAll(); });

    // The manager under test, on a camera of its own; its first packets tell its I/O thread.
    std::unique_ptr<vca_sim::SimulatedCamera> ownCamera = makeCamera();
    ASSERT_NE(ownCamera, nullptr);
    vca_host::RecordingHandler ownHandler;
    ManagerPtr stopped = obtainManager(*ownCamera);
    ASSERT_EQ(start(stopped.get(), {kMotionId}, &ownHandler), Error::noError);
    ASSERT_TRUE(ownCamera->waitForAccepted(1, kWait));
    ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 1, kWait));
    ownCamera->sendMessage("md");
    ASSERT_TRUE(ownHandler.waitForCount(2, kWait)); //< Started and stopped: its check timer is idle.
    const std::thread::id ioThread = ownHandler.packets()[0].thread;

    // Cameras of the other managers, spread over all I/O threads; they watch md and vca.
    constexpr int kOthers = 16;
    for (int i = 0; i < kOthers; ++i)
    {
        m_managers.push_back(obtainManager());
        ASSERT_EQ(start(m_managers.back().get(), {kMotionId, kVcaId}), Error::noError);
    }
    ASSERT_TRUE(m_camera->waitForAccepted(kOthers, kWait));
    ASSERT_TRUE(
        waitForMatching("Connection to VCA camera notification server established$", kOthers + 1, kWait));

    // The connection breaks: the 30-second delay starts.
    ownCamera->closeConnections();
    ASSERT_TRUE(waitForMatching("Receive failed\\. Connection broken or closed", 1, kWait));
    const auto delayEnds = std::chrono::steady_clock::now() + 30s;

    // Another camera's handler holds the thread past the end of the delay, so that its end is
    // taken up together with the next message of that camera, which is handled first.
    gate.close("+md", ioThread);
    gate.close("+vca", ioThread);
    m_camera->sendMessage("md");
    ASSERT_TRUE(gate.waitForHeld("+md", 1, kWait)) << "no other manager shares the I/O thread";
    std::this_thread::sleep_until(delayEnds + 1s); //< The delay ends while the thread is held.
    m_camera->sendMessage("vca");
    gate.open("+md");
    ASSERT_TRUE(gate.waitForHeld("+vca", 1, kWait));

    // Now the end of the delay waits in the thread's queue; the stop is queued behind it.
    const int acceptedBefore = ownCamera->acceptedCount();
    std::atomic<pid_t> stoppingThread{0};
    std::atomic<bool> stopReturned{false};
    std::thread stopper(
        [&]
        {
            stoppingThread = currentThreadId();
            stopped->stopFetchingMetadata();
            stopReturned = true;
        });
    while (stoppingThread == 0)
        std::this_thread::yield();
    const bool stopQueued = waitUntilAsleep(stoppingThread, kWait);
    gate.open("+vca");
    stopper.join();
    ASSERT_TRUE(stopQueued) << "the stop never waited";
    ASSERT_TRUE(stopReturned);

    // A set-up left behind would connect within milliseconds on loopback and stay connected.
    ownCamera->waitForAccepted(acceptedBefore + 1, 1s);
    EXPECT_TRUE(ownCamera->waitForConnectionCount(0, kWait))
        << "the stopped manager connected again after its stop returned";
    EXPECT_FALSE(ownCamera->waitForAccepted(ownCamera->acceptedCount() + 1, 1s))
        << "the stopped manager keeps connecting";
}

} // namespace
} // namespace manager_test
