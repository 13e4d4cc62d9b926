// The notification connection over the real 30-second reconnection delay: a camera that
// refuses, one that closes, one that goes silent; each case waits the delay for real.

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

    const auto delay = waitForConnection(2, closedAt);
    EXPECT_GE(delay, kDelayMin);
    EXPECT_LE(delay, kDelayMax);
    ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 2, kWait));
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

    const auto delay = waitForConnection(2, failedAt);
    EXPECT_GE(delay, kDelayMin);
    EXPECT_LE(delay, kDelayMax);
    ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 2, kWait));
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

} // namespace
} // namespace manager_test
