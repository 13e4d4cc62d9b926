// Event timing against the real clock: started packets per message, stopped packets 3000 ms
// after the last message of a state-dependent type, pulse types that never stop.

#include <filesystem>
#include <fstream>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;

// The stop comes 3000 ms after the last start; the window allows for a loaded machine.
constexpr auto kHoldMin = 2900ms;
constexpr auto kHoldMax = 3500ms;

class ManagerEventsTest: public ManagerTest
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startCamera()); }

    void startManager(const std::vector<std::string>& typeIds)
    {
        m_managers.push_back(obtainManager());
        ASSERT_EQ(start(m_managers.back().get(), typeIds), Error::noError);
        ASSERT_NO_FATAL_FAILURE(waitConnected());
    }

    // Sends a message and waits for its started packet; the time it was received.
    std::chrono::steady_clock::time_point sendAndWaitStarted(const std::string& type)
    {
        const std::size_t before = m_handler.count();
        m_camera->sendMessage(type);
        EXPECT_TRUE(m_handler.waitForCount(before + 1, kWait)) << type;
        const auto packets = m_handler.packets();
        return packets.empty() ? std::chrono::steady_clock::now() : packets.back().receivedAt;
    }
};

TEST_F(ManagerEventsTest, OneMessageStartsAndStopsAfterTheHoldTime)
{
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    ASSERT_NO_FATAL_FAILURE(startManager({kMotionId}));
    sendAndWaitStarted("md");
    ASSERT_TRUE(m_handler.waitForCount(2, kWait));

    const auto packets = m_handler.packets();
    const auto held = packets[1].receivedAt - packets[0].receivedAt;
    EXPECT_GE(held, kHoldMin);
    EXPECT_LE(held, kHoldMax);
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "-md"}));
    EXPECT_EQ(packets[1].events[0].eventTypeIdText, packets[0].events[0].eventTypeIdText);
    EXPECT_EQ(packets[1].events[0].caption, packets[0].events[0].caption);
    EXPECT_EQ(countMatching("Event \\[start\\] md sent to server$"), 1U);
    // The line follows the packet's delivery.
    EXPECT_TRUE(waitForMatching("Event \\[stop\\] md sent to server$", 1, kWait));
    EXPECT_EQ(countMatching("Event \\[stop\\] md sent to server$"), 1U);
}

TEST_F(ManagerEventsTest, RepeatedMessagesKeepTheEventRunningUntilTheLastPlusHoldTime)
{
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    ASSERT_NO_FATAL_FAILURE(startManager({kMotionId}));
    constexpr int kMessages = 5;
    std::chrono::steady_clock::time_point lastStart;
    for (int i = 0; i < kMessages; ++i)
    {
        if (i > 0)
            std::this_thread::sleep_for(1000ms); // the pace of the camera, not a wait for a result
        lastStart = sendAndWaitStarted("md");
    }
    ASSERT_TRUE(m_handler.waitForCount(kMessages + 1, kWait));

    std::vector<std::string> expected(kMessages, "+md");
    expected.push_back("-md");
    EXPECT_EQ(packetSummary(), expected);
    const auto held = m_handler.packets().back().receivedAt - lastStart;
    EXPECT_GE(held, kHoldMin);
    EXPECT_LE(held, kHoldMax);
}

TEST_F(ManagerEventsTest, TwoTypesStartedASecondApartStopInOrder)
{
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    ASSERT_NO_FATAL_FAILURE(startManager({kMotionId, kVcaId}));
    const auto motionStart = sendAndWaitStarted("md");
    std::this_thread::sleep_for(1000ms);
    const auto vcaStart = sendAndWaitStarted("vca");
    ASSERT_TRUE(m_handler.waitForCount(4, kWait));

    const auto packets = m_handler.packets();
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "+vca", "-md", "-vca"}));
    const auto motionHeld = packets[2].receivedAt - motionStart;
    const auto vcaHeld = packets[3].receivedAt - vcaStart;
    EXPECT_GE(motionHeld, kHoldMin);
    EXPECT_LE(motionHeld, kHoldMax);
    EXPECT_GE(vcaHeld, kHoldMin);
    EXPECT_LE(vcaHeld, kHoldMax);
}

// The first type restarted while the second runs: the check due for the first start comes
// before either is over and must lead to each stop on its own time, the second type first.
TEST_F(ManagerEventsTest, RestartedTypeStopsAfterTheTypeThatRanSinceBetween)
{
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    ASSERT_NO_FATAL_FAILURE(startManager({kMotionId, kVcaId}));
    sendAndWaitStarted("md");
    std::this_thread::sleep_for(1000ms); // the pace of the camera, not a wait for a result
    const auto vcaStart = sendAndWaitStarted("vca");
    std::this_thread::sleep_for(1000ms);
    const auto motionRestart = sendAndWaitStarted("md");
    ASSERT_TRUE(m_handler.waitForCount(5, kWait));

    const auto packets = m_handler.packets();
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "+vca", "+md", "-vca", "-md"}));
    const auto vcaHeld = packets[3].receivedAt - vcaStart;
    const auto motionHeld = packets[4].receivedAt - motionRestart;
    EXPECT_GE(vcaHeld, kHoldMin);
    EXPECT_LE(vcaHeld, kHoldMax);
    EXPECT_GE(motionHeld, kHoldMin);
    EXPECT_LE(motionHeld, kHoldMax);
}

TEST_F(ManagerEventsTest, PulseTypeOfAnExternalManifestNeverStops)
{
    // The plugin reads plugins/vca/manifest.json of the working directory when it is created.
    const auto directory =
        std::filesystem::temp_directory_path() / ("manager_events_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory / "plugins" / "vca");
    std::ofstream(directory / "plugins" / "vca" / "manifest.json") << R"({
        "driverId": "{e177ffa9-9db9-f975-e4c2-760ce7b279da}",
        "driverName": {"value": "VCA driver", "localization": {}},
        "outputEventTypes": [
            {"eventTypeId": "{5b0a3c2e-0c6f-4d0e-9a53-3f1b8e0d7a11}",
             "eventName": {"value": "line crossed", "localization": {}},
             "flags": "noFlags", "internalName": "lc"},
            {"eventTypeId": "D16B2CFB-4DCA-4081-ACB9-F4B454C6873F",
             "eventName": {"value": "motion detected", "localization": {}},
             "flags": "stateDependent", "internalName": "md"}
        ]})";
    ASSERT_NO_FATAL_FAILURE(loadPlugin(directory.string()));
    std::filesystem::remove_all(directory);

    ASSERT_NO_FATAL_FAILURE(startManager({"5b0a3c2e-0c6f-4d0e-9a53-3f1b8e0d7a11", kMotionId}));
    sendAndWaitStarted("lc");
    sendAndWaitStarted("lc");
    sendAndWaitStarted("md"); // a state-dependent event beside it still stops
    ASSERT_TRUE(m_handler.waitForCount(4, kWait));
    // Well past the hold time of the pulses: nothing more comes.
    EXPECT_FALSE(m_handler.waitForCount(5, kHoldMax));

    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+lc", "+lc", "+md", "-md"}));
    EXPECT_EQ(m_handler.packets()[0].events[0].caption, "line crossed");
    EXPECT_EQ(countMatching("Event \\[pulse\\] lc sent to server$"), 2U);
    EXPECT_EQ(countMatching("Event \\[stop\\] lc"), 0U);
}

// An external manifest that lists one event type twice: a start registers the first of them,
// messages of its internal name get its caption, those of the second's are undefined, and the
// device manifest lists the identifier as often as the manifest does.
TEST_F(ManagerEventsTest, DuplicateEventTypeOfAnExternalManifestMatchesItsFirstEntry)
{
    const auto directory =
        std::filesystem::temp_directory_path() / ("manager_events_dup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory / "plugins" / "vca");
    std::ofstream(directory / "plugins" / "vca" / "manifest.json") << R"({
        "driverId": "{e177ffa9-9db9-f975-e4c2-760ce7b279da}",
        "driverName": {"value": "VCA driver", "localization": {}},
        "outputEventTypes": [
            {"eventTypeId": "D16B2CFB-4DCA-4081-ACB9-F4B454C6873F",
             "eventName": {"value": "first motion", "localization": {}},
             "flags": "stateDependent", "internalName": "md"},
            {"eventTypeId": "{93f513de-41dd-4b4f-8623-e93d88b35174}",
             "eventName": {"value": "vca event", "localization": {}},
             "flags": "stateDependent", "internalName": "vca"},
            {"eventTypeId": "{d16b2cfb-4dca-4081-acb9-f4b454c6873f}",
             "eventName": {"value": "second motion", "localization": {}},
             "flags": "noFlags", "internalName": "motion"}
        ]})";
    ASSERT_NO_FATAL_FAILURE(loadPlugin(directory.string()));
    std::filesystem::remove_all(directory);

    ASSERT_NO_FATAL_FAILURE(startManager({kMotionId}));
    EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): md $"), 1U);
    sendAndWaitStarted("md");
    m_camera->sendMessage("motion");
    EXPECT_TRUE(waitForMatching("Packed with undefined event type received\\. Uuid = motion$", 1, kWait));
    ASSERT_TRUE(m_handler.waitForCount(2, kWait)) << "the first entry is state-dependent: it stops";
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "-md"}));
    EXPECT_EQ(m_handler.packets()[0].events[0].caption, "first motion");
    EXPECT_EQ(m_handler.packets()[0].events[0].eventTypeIdText, kMotionId);

    vek::sdk::Error error = vek::sdk::Error::noError;
    const char* deviceManifest = m_managers.back()->capabilitiesManifest(&error);
    ASSERT_NE(deviceManifest, nullptr);
    EXPECT_STREQ(deviceManifest,
        "{\"supportedEventTypes\":[\"{d16b2cfb-4dca-4081-acb9-f4b454c6873f}\","
        "\"{93f513de-41dd-4b4f-8623-e93d88b35174}\",\"{d16b2cfb-4dca-4081-acb9-f4b454c6873f}\"]}");
}

TEST_F(ManagerEventsTest, StopEndsRunningEventsWithoutAStoppedPacket)
{
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    ASSERT_NO_FATAL_FAILURE(startManager({kMotionId}));
    sendAndWaitStarted("md");
    ASSERT_EQ(m_managers.back()->stopFetchingMetadata(), Error::noError);
    EXPECT_FALSE(m_handler.waitForCount(2, kHoldMax));
    EXPECT_EQ(packetSummary(), std::vector<std::string>{"+md"});
}

} // namespace
} // namespace manager_test
