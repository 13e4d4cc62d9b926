// The camera manager's start, stop and destruction through the built plugin, against the
// simulated camera: configuration requests, start failures, repeated starts and stops.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <functional>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;

// Every line that connection work of the manager logs.
const std::string kConnectionLines = "VCA camera notification server|Buffer processing|Receive failed";

class ManagerLifecycleTest: public ManagerTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startCamera());
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
    }

    // After start and stop rounds that never got to the point of a connection: a socket
    // set-up left pending would connect and log within milliseconds on loopback, and keep
    // its connection open. (The camera may still accept connections that the kernel made
    // for sockets already closed; those it sees closed at once.)
    void expectNothingLeft()
    {
        // Rounds may have connected before their stop; nothing may come after the last.
        const std::size_t before = countMatching(kConnectionLines);
        EXPECT_FALSE(waitForMatching(kConnectionLines, before + 1, 1s))
            << "connection work ran after the last stop";
        EXPECT_TRUE(m_camera->waitForConnectionCount(0, kWait)) << "a connection of a stopped start is open";
    }
};

vca_sim::QueryFault fault(
    const std::string& query, int status, std::optional<std::string> body = std::nullopt)
{
    vca_sim::QueryFault result;
    result.query = query;
    result.status = status;
    result.body = std::move(body);
    return result;
}

// The authorized queries, in order.
std::vector<std::string> queries(const vca_sim::SimulatedCamera& camera)
{
    // Digest authentication answers each first attempt with a challenge: only the
    // authorized requests are the manager's queries.
    std::vector<std::string> result;
    for (const vca_sim::CgiRequest& request: camera.requests())
    {
        EXPECT_EQ(request.path, "/nvc-cgi/admin/param.fcgi") << request.query;
        if (request.authorized)
            result.push_back(request.query);
    }
    return result;
}

TEST_F(ManagerLifecycleTest, StartConfiguresTheCameraThenDeliversStartedAndStoppedPackets)
{
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kMotionId, kVcaId}), Error::noError);

    // Notification is switched on for rule 0 only: rule 1 has it already, rule 2 is disabled.
    const std::vector<std::string> expected = {
        "action=list&group=eventprofile.P*.name",
        "action=list&group=eventprofile.P*.description",
        "action=list&group=eventprofile.P*.enable",
        "action=list&group=eventprofile.P*.Notification.Tcp.enable",
        "action=update&group=eventprofile.P0.Notification.tcp&enable=yes",
        "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13",
        "action=list&group=Event.Notify.tcp.listenport",
    };
    EXPECT_EQ(queries(*m_camera), expected);
    EXPECT_TRUE(m_camera->heartbeat().enabled);
    EXPECT_EQ(m_camera->heartbeat().intervalSeconds, 13);
    EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): md vca $"), 1U);

    ASSERT_NO_FATAL_FAILURE(waitConnected());
    const auto sentAfterUs = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    ASSERT_TRUE(m_camera->fireRule(0)); // rule 0 now notifies, with type "md"
    ASSERT_TRUE(m_handler.waitForCount(2, kWait));

    const std::vector<vca_host::RecordedPacket> packets = m_handler.packets();
    for (std::size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i == 0 ? "started packet" : "stopped packet");
        const vca_host::RecordedPacket& packet = packets[i];
        EXPECT_EQ(packet.error, 0);
        EXPECT_EQ(packet.durationUs, -1);
        EXPECT_NE(packet.thread, std::this_thread::get_id());
        EXPECT_EQ(packet.thread, packets[0].thread) << "packets come from the manager's one I/O thread";
        ASSERT_EQ(packet.events.size(), 1U);
        const vca_host::RecordedEvent& event = packet.events[0];
        EXPECT_EQ(event.eventTypeIdText, kMotionId);
        EXPECT_EQ(event.caption, "motion detected");
        EXPECT_EQ(event.description, "md");
        EXPECT_EQ(event.active, i == 0);
        EXPECT_FLOAT_EQ(event.confidence, 1.0F);
    }
    // The timestamp is the clock when the packet is built, not a time from the message.
    EXPECT_GE(packets[0].timestampUs, sentAfterUs);
    EXPECT_LE(packets[0].timestampUs, packets[0].receivedUs);
    // The stopped packet's is the time of the hold check that stopped the event.
    EXPECT_GE(packets[1].timestampUs, packets[0].timestampUs + 3'000'000);
    EXPECT_LE(packets[1].timestampUs, packets[1].receivedUs);
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
}

TEST_F(ManagerLifecycleTest, StartFailuresReturnFourAndMakeNoConnection)
{
    const std::string kRulesQuery = "action=list&group=eventprofile.P*.name";
    const std::string kHeartbeatQuery =
        "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13";
    struct Case
    {
        const char* name;
        std::function<void(vca_sim::SimulatedCamera&)> arrange;
        Error expectedResult;
        const char* expectedLine; //< Pattern of the line the start must log.
    };
    const Case cases[] = {
        {"rule names cannot be read", [&](auto& c) { c.addQueryFault(fault(kRulesQuery, 500)); },
            Error::networkError, "Failed to get VCA-camera analytic rules\\.$"},
        {"camera without rules", [](auto& c) { c.setRules({}); }, Error::networkError,
            "No enabled rules\\.$"},
        {"all rules disabled",
            [](auto& c) {
                c.setRules({{0, "Door", "", "md", false, true}, {1, "Hall", "", "vca", false, false}});
            },
            Error::networkError, "No enabled rules\\.$"},
        {"heartbeat refused",
            [&](auto& c) { c.addQueryFault(fault(kHeartbeatQuery, 200, "#400 refused\r\n")); },
            Error::networkError, "Failed to set VCA-camera heartbeat$"},
        {"port not a number", [](auto& c) { c.setReportedNotificationPort("none"); }, Error::networkError,
            "Failed to get VCA-camera tcp notification server port\\.$"},
        // The rule still counts as enabled: the start goes on.
        {"notification switch refused",
            [](auto& c) {
                c.addQueryFault(
                    fault("action=update&group=eventprofile.P0.Notification.tcp&enable=yes", 500));
            },
            Error::noError, "Failed to switch on tcp server notification for rule 0\\.$"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera->clearQueryFaults();
        m_camera->setRules(defaultRules());
        m_camera->setReportedNotificationPort(std::nullopt);
        c.arrange(*m_camera);
        m_log.clear();
        const int acceptedBefore = m_camera->acceptedCount();

        ManagerPtr manager = obtainManager();
        EXPECT_EQ(start(manager.get(), {kMotionId}), c.expectedResult);
        EXPECT_EQ(countMatching(c.expectedLine), 1U);
        if (c.expectedResult == Error::noError)
        {
            EXPECT_TRUE(m_camera->waitForAccepted(acceptedBefore + 1, kWait));
        }
        else
        {
            // Nothing was handed to the I/O thread; a connection would come within milliseconds.
            EXPECT_FALSE(m_camera->waitForAccepted(acceptedBefore + 1, 300ms));
            EXPECT_EQ(countMatching("Connection to VCA camera notification server"), 0U);
        }
        EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    }
}

TEST_F(ManagerLifecycleTest, UnknownTypeIsLoggedAndTheOthersKeepTheirOrder)
{
    const std::string unknown = "01234567-89ab-cdef-0123-456789abcdef";
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kVcaId, unknown, kMotionId}), Error::noError);
    EXPECT_EQ(
        countMatching("Unknown event type\\. TypeId = \\{01234567-89ab-cdef-0123-456789abcdef\\}$"), 1U);
    EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): vca md $"), 1U);
}

TEST_F(ManagerLifecycleTest, EmptyTypeListConnectsAndTreatsEveryTypeAsUndefined)
{
    // A null list with a positive size (a faulty host) is read as empty too.
    int round = 0;
    for (const int size: {0, 2})
    {
        ++round;
        SCOPED_TRACE("size " + std::to_string(size));
        m_log.clear();
        ManagerPtr manager = obtainManager();
        ASSERT_EQ(manager->startFetchingMetadata(&m_handler, nullptr, size), Error::noError);
        EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): $"), 1U);
        // The camera must have accepted this round's connection too, or the message would go
        // only to the previous round's connection, still closing.
        ASSERT_TRUE(m_camera->waitForAccepted(round, kWait));
        ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 1, kWait));
        m_camera->sendMessage("md");
        EXPECT_TRUE(waitForMatching("Packed with undefined event type received\\. Uuid = md$", 1, kWait));
        EXPECT_EQ(m_handler.count(), 0U);
    }
}

TEST_F(ManagerLifecycleTest, SecondStartWithoutStopReplacesTheSocketAndListsTypesTwice)
{
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): md md $"), 1U);
    ASSERT_NO_FATAL_FAILURE(waitConnected(2));

    // The old socket is gone: one connection is left, and a message gives one packet (the
    // first entry of the doubled type matches).
    ASSERT_TRUE(m_camera->waitForConnectionCount(1, kWait)) << m_camera->connectionCount() << " connections";
    m_camera->sendMessage("md");
    ASSERT_TRUE(waitForMatching("Event \\[start\\] md sent to server$", 1, kWait));
    EXPECT_EQ(packetSummary(), std::vector<std::string>{"+md"});
}

// A start that fails on the notification port keeps the event types it registered: the next
// start lists them before its own, and their messages become packets.
TEST_F(ManagerLifecycleTest, TypesOfAStartThatFailedOnThePortStayRegistered)
{
    ManagerPtr manager = obtainManager();
    m_camera->setReportedNotificationPort("none");
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::networkError);
    EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): md $"), 1U);
    EXPECT_EQ(countMatching("Failed to get VCA-camera tcp notification server port\\.$"), 1U);

    m_camera->setReportedNotificationPort(std::nullopt);
    ASSERT_EQ(start(manager.get(), {kVcaId}), Error::noError);
    EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): md vca $"), 1U);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    m_camera->sendMessage("md");
    m_camera->sendMessage("vca");
    ASSERT_TRUE(m_handler.waitForCount(2, kWait));
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "+vca"}));
}

// A second start that fails while the first runs leaves the running connection as it is, and
// the handler it passed is the one that gets the packets from then on.
TEST_F(ManagerLifecycleTest, FailedSecondStartKeepsTheConnectionAndStoresItsHandler)
{
    struct Case
    {
        const char* name;
        std::function<void(vca_sim::SimulatedCamera&)> arrange;
        const char* expectedLine;
    };
    const Case cases[] = {
        {"no enabled rule",
            [](auto& c) {
                c.setRules({{0, "Door", "", "md", false, false}});
            },
            "No enabled rules\\.$"},
        {"port not a number", [](auto& c) { c.setReportedNotificationPort("none"); },
            "Failed to get VCA-camera tcp notification server port\\.$"},
    };
    int round = 0;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        ++round;
        m_camera->setRules(defaultRules());
        m_camera->setReportedNotificationPort(std::nullopt);
        m_log.clear();
        vca_host::RecordingHandler first;
        vca_host::RecordingHandler second;
        ManagerPtr manager = obtainManager();
        ASSERT_EQ(start(manager.get(), {kMotionId}, &first), Error::noError);
        ASSERT_TRUE(m_camera->waitForAccepted(round, kWait));
        ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 1, kWait));
        ASSERT_TRUE(m_camera->waitForConnectionCount(1, kWait));

        c.arrange(*m_camera);
        ASSERT_EQ(start(manager.get(), {kMotionId}, &second), Error::networkError);
        EXPECT_EQ(countMatching(c.expectedLine), 1U);

        m_camera->sendMessage("md");
        ASSERT_TRUE(second.waitForCount(1, kWait)) << "the failed start's handler got no packet";
        EXPECT_EQ(first.count(), 0U);
        EXPECT_EQ(m_camera->acceptedCount(), round) << "the failed start connected";
        EXPECT_EQ(m_camera->connectionCount(), 1) << "the running connection was dropped";
        EXPECT_EQ(countMatching("Connection to VCA camera notification server established$"), 1U);
        EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
        ASSERT_TRUE(m_camera->waitForConnectionCount(0, kWait));
    }
}

// The iteration id of the receive passes belongs to the plugin's code: the first pass after the
// plugin is loaded is number 1, and after an unload and a new load it is 1 again.
TEST_F(ManagerLifecycleTest, FirstReceivePassAfterEachLoadIsIterationOne)
{
    for (int load = 1; load <= 2; ++load)
    {
        SCOPED_TRACE("load " + std::to_string(load));
        if (!m_library)
        {
            ASSERT_NO_FATAL_FAILURE(loadPlugin());
        }
        m_log.clear();
        ManagerPtr manager = obtainManager();
        ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
        ASSERT_TRUE(m_camera->waitForAccepted(load, kWait));
        ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established$", 1, kWait));
        m_camera->sendMessage("md");
        ASSERT_TRUE(waitForMatching("Buffer processing finished\\. Iteration id = 1 ", 1, kWait));
        m_camera->sendMessage("md");
        ASSERT_TRUE(waitForMatching("Buffer processing finished\\. Iteration id = 2 ", 1, kWait));
        std::vector<std::string> started;
        for (const std::string& line: m_log.lines())
        {
            const std::size_t at = line.find("Buffer processing started. Iteration id = ");
            if (at != std::string::npos)
                started.push_back(line.substr(at, line.find(" buffer size") - at));
        }
        EXPECT_EQ(started,
            (std::vector<std::string>{"Buffer processing started. Iteration id = 1",
                "Buffer processing started. Iteration id = 2"}));
        EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
        manager.reset();
        m_plugin.reset();
        m_library.reset();
    }
}

TEST_F(ManagerLifecycleTest, StopWithoutStartAndRepeatedStopReturnAtOnce)
{
    ManagerPtr manager = obtainManager();
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);

    // The connection is closed on the manager's side and nothing is read any more.
    EXPECT_TRUE(m_camera->waitForConnectionCount(0, kWait)) << m_camera->connectionCount() << " connections";
    EXPECT_EQ(countMatching("Buffer processing started"), 0U);
}

// A stop right after a successful start, before the I/O thread has made the socket: the
// set-up still pending must be undone before the stop returns.
TEST_F(ManagerLifecycleTest, StopRightAfterStartLeavesNothingPending)
{
    // Each round on a manager of its own, kept alive, so that a set-up left behind by any
    // round would show; and rounds on one manager, each stop undoing its own start.
    ManagerPtr reused = obtainManager();
    for (int i = 0; i < 40; ++i)
    {
        m_managers.push_back(obtainManager());
        for (auto* manager: {m_managers.back().get(), reused.get()})
        {
            ASSERT_EQ(start(manager, {kMotionId}), Error::noError) << "round " << i;
            ASSERT_EQ(manager->stopFetchingMetadata(), Error::noError) << "round " << i;
        }
    }
    expectNothingLeft();
}

// The same, ended by the last release instead of a stop.
TEST_F(ManagerLifecycleTest, DestructionRightAfterStartLeavesNothingRunning)
{
    for (int i = 0; i < 20; ++i)
    {
        ManagerPtr manager = obtainManager();
        ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError) << "round " << i;
    }
    expectNothingLeft();
    EXPECT_EQ(countMatching("VCA metadata manager destroyed$"), 20U);
}

TEST_F(ManagerLifecycleTest, DestroyingARunningManagerStopsItFirst)
{
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    m_camera->sendMessage("md");
    ASSERT_TRUE(m_handler.waitForCount(1, kWait));

    manager.reset(); // the last reference
    const std::vector<std::string> lines = m_log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("VCA metadata manager destroyed"), std::string::npos) << lines.back();

    // The running event gets no stopped packet, and nothing of the manager runs any more.
    const std::size_t connectionLines = countMatching(kConnectionLines);
    EXPECT_FALSE(m_handler.waitForCount(2, 3500ms));
    EXPECT_EQ(countMatching(kConnectionLines), connectionLines);
}

// A further start while messages flow: the new handler and the doubled event list take over
// on the I/O thread; after the start returns the old handler gets nothing, and after the
// stop neither does the new one.
TEST_F(ManagerLifecycleTest, SecondStartWhileMessagesFlowHandsOverWithoutARace)
{
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kMotionId, kVcaId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());

    std::atomic<bool> sending{true};
    std::thread sender(
        [&]()
        {
            while (sending)
            {
                m_camera->sendMessage("md");
                m_camera->sendMessage("vca");
                std::this_thread::sleep_for(2ms);
            }
        });
    ASSERT_TRUE(m_handler.waitForCount(10, kWait));

    vca_host::RecordingHandler secondHandler;
    const Error result = start(manager.get(), {kVcaId}, &secondHandler);
    const std::size_t firstHandlerCount = m_handler.count();
    const bool secondGotPackets = secondHandler.waitForCount(10, kWait);

    // A stop in the middle of it all: messages arriving, events running.
    const Error stopResult = manager->stopFetchingMetadata();
    const std::size_t secondHandlerCount = secondHandler.count();
    const bool calledAfterStop = secondHandler.waitForCount(secondHandlerCount + 1, 500ms);
    sending = false;
    sender.join();

    EXPECT_EQ(result, Error::noError);
    EXPECT_TRUE(secondGotPackets);
    EXPECT_EQ(m_handler.count(), firstHandlerCount) << "the old handler was called after the start returned";
    EXPECT_EQ(countMatching("Server demanded to start fetching event\\(s\\): md vca vca $"), 1U);
    EXPECT_EQ(stopResult, Error::noError);
    EXPECT_FALSE(calledAfterStop) << "a packet came after the stop returned";
}

// A host may start again from inside its handler, on the manager's I/O thread: the change
// takes effect there and then, and the new socket follows once the handler has returned.
TEST_F(ManagerLifecycleTest, StartFromInsideTheHandlerReplacesTheSocket)
{
    std::atomic<int> nestedResult{-1};
    vca_host::RecordingHandler secondHandler;
    ManagerPtr manager = obtainManager(); //< Released first: it calls the two above.
    m_handler.setCallback(
        [&](const vca_host::RecordedPacket& packet)
        {
            if (packetKey(packet) == "+md" && nestedResult == -1)
                nestedResult = static_cast<int>(start(manager.get(), {kVcaId}, &secondHandler));
        });
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    m_camera->sendMessage("md");
    ASSERT_NO_FATAL_FAILURE(waitConnected(2));
    EXPECT_EQ(nestedResult, static_cast<int>(Error::noError));
    ASSERT_TRUE(m_camera->waitForConnectionCount(1, kWait)) << "the old socket is still open";

    m_camera->sendMessage("vca");
    ASSERT_TRUE(secondHandler.waitForCount(1, kWait));
    EXPECT_EQ(packetKey(secondHandler.packets()[0]), "+vca");
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
}

// A stop from another thread is queued while the handler runs; then the handler starts
// again. Whichever wins, once the stop has returned no connection may exist or come later,
// and a stop after it closes whatever the start left.
TEST_F(ManagerLifecycleTest, StartFromInsideTheHandlerRacingAStopLeavesNoConnection)
{
    ManagerPtr manager = obtainManager(); //< Released first: it calls the handler below.
    std::atomic<pid_t> stoppingThread{0};
    std::atomic<bool> stopQueued{false};
    std::atomic<int> nestedResult{-1};
    m_handler.setCallback(
        [&](const vca_host::RecordedPacket& packet)
        {
            if (packetKey(packet) != "+md" || nestedResult != -1)
                return;
            // The stop's tear-down now waits behind this handler on the I/O thread.
            while (stoppingThread == 0)
                std::this_thread::yield();
            stopQueued = waitUntilAsleep(stoppingThread, kWait);
            nestedResult = static_cast<int>(start(manager.get(), {kMotionId}));
        });
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));

    m_camera->sendMessage("md");
    std::thread stopper(
        [&]
        {
            stoppingThread = currentThreadId();
            manager->stopFetchingMetadata();
        });
    stopper.join();
    ASSERT_TRUE(stopQueued) << "the stop never waited";
    ASSERT_EQ(nestedResult, static_cast<int>(Error::noError));

    // A set-up left behind connects within milliseconds on loopback and stays connected.
    m_camera->waitForAccepted(2, 1s);
    EXPECT_TRUE(m_camera->waitForConnectionCount(0, kWait))
        << "a connection was set up after the stop returned";
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    EXPECT_TRUE(m_camera->waitForConnectionCount(0, kWait)) << "a second stop leaves the connection open";
}

// A host that starts without a handler gets no packets, and the log says none was sent.
TEST_F(ManagerLifecycleTest, NullHandlerSendsNothingAndTheLogSaysSo)
{
    ManagerPtr manager = obtainManager();
    const vekpl::VEK_GUID motion = vca_host::guidFromText(kMotionId).value();
    vekpl::VEK_GUID typeList[] = {motion};
    ASSERT_EQ(manager->startFetchingMetadata(nullptr, typeList, 1), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    m_camera->sendMessage("md");
    ASSERT_TRUE(waitForMatching("Message treated", 1, kWait));
    EXPECT_EQ(countMatching("sent to server"), 0U) << "a packet that was never sent is logged as sent";
    EXPECT_EQ(countMatching("Event \\[start\\] md not sent: the server gave no metadata handler$"), 1U);
}

TEST_F(ManagerLifecycleTest, QueryInterfaceAnswersOnlyTheManagerInterfaces)
{
    ManagerPtr manager = obtainManager();
    struct Case
    {
        const char* name;
        vekpl::VEK_GUID id;
        bool answered;
    };
    const Case cases[] = {
        {"camera manager", vek::sdk::metadata::IID_CameraManager, true},
        {"plugin interface", vekpl::IID_PluginInterface, true},
        {"metadata plugin", vek::sdk::metadata::IID_Plugin, false},
        {"packet", vek::sdk::metadata::IID_MetadataPacket, false},
    };
    for (const Case& c: cases)
    {
        void* answer = manager->queryInterface(c.id);
        EXPECT_EQ(answer != nullptr, c.answered) << c.name;
        // One reference more exactly when answered: addRef tells the count.
        EXPECT_EQ(manager->addRef(), c.answered ? 3 : 2) << c.name;
        manager->releaseRef();
        if (answer)
        {
            EXPECT_EQ(answer, static_cast<void*>(manager.get())) << c.name;
            static_cast<vekpl::PluginInterface*>(answer)->releaseRef();
        }
    }
}

TEST_F(ManagerLifecycleTest, DeviceManifestDependsOnAnEnabledRule)
{
    ManagerPtr manager = obtainManager();
    vek::sdk::Error error = vek::sdk::Error::noError;
    const char* first = manager->capabilitiesManifest(&error);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first,
        "{\"supportedEventTypes\":[\"{d16b2cfb-4dca-4081-acb9-f4b454c6873f}\","
        "\"{93f513de-41dd-4b4f-8623-e93d88b35174}\",\"{0d5f107b-fc5e-47c2-917c-be54795bf9d0}\"]}");
    EXPECT_EQ(manager->capabilitiesManifest(&error), first) << "the same text while the manager lives";
    manager->freeManifest(first);

    m_camera->setRules({{0, "Door", "", "md", false, false}});
    const char* none = manager->capabilitiesManifest(&error);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");

    m_camera->stop(); // unreachable
    const char* unreachable = manager->capabilitiesManifest(&error);
    ASSERT_NE(unreachable, nullptr);
    EXPECT_STREQ(unreachable, "");
    EXPECT_EQ(countMatching("Failed to read AVC-camera rules state\\.$"), 1U);
}

// The plugin's I/O threads run its own code: when the last release has returned, no thread may
// still be in the plugin's code (the tail of the stop's completion, say), or the host crashes at
// dlclose.
TEST_F(ManagerLifecycleTest, PluginCanBeUnloadedRightAfterItsManagerIsReleased)
{
    for (int round = 0; round < 150; ++round)
    {
        if (!m_library)
        {
            ASSERT_NO_FATAL_FAILURE(loadPlugin());
        }
        ManagerPtr manager = obtainManager();
        ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(waitConnected(round + 1));
        ASSERT_EQ(manager->stopFetchingMetadata(), Error::noError) << "round " << round;
        manager.reset();
        m_plugin.reset();
        m_library.reset(); //< dlclose: the plugin's code is unmapped here.
    }
}

// A server that sets neither VEK_LOG_FILE nor VEK_LOG_LEVEL: the plugin writes nothing, on
// standard error or anywhere else, and works as ever.
TEST_F(ManagerLifecycleTest, WithoutLoggingVariablesNothingIsWrittenAndAllWorks)
{
    m_plugin.reset();
    m_library.reset();
    ::unsetenv("VEK_LOG_FILE"); //< The fixture's log file restores them when it goes.
    ::unsetenv("VEK_LOG_LEVEL");
    char pattern[] = "/tmp/manager_stderr_XXXXXX";
    const int captured = ::mkstemp(pattern);
    ASSERT_GE(captured, 0);
    const std::string capturedPath = pattern;
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(::dup2(captured, STDERR_FILENO), STDERR_FILENO);
    auto restore = std::shared_ptr<void>(nullptr,
        [&](void*)
        {
            ::dup2(savedStderr, STDERR_FILENO);
            ::close(savedStderr);
            ::close(captured);
        });

    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kMotionId, kFaceId}), Error::noError);
    ASSERT_TRUE(m_camera->waitForAccepted(1, kWait));
    m_camera->sendMessage("md");
    m_camera->sendMessage("strange"); //< An undefined type, which is only logged.
    ASSERT_TRUE(m_handler.waitForCount(2, 2 * kWait)) << "no started and stopped packets";
    EXPECT_EQ(packetSummary(), (std::vector<std::string>{"+md", "-md"}));
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    manager.reset();
    m_plugin.reset();
    m_library.reset();
    restore.reset();

    std::ifstream file(capturedPath);
    std::stringstream written;
    written << file.rdbuf();
    ::unlink(capturedPath.c_str());
    EXPECT_EQ(written.str(), "") << "written on standard error";
    EXPECT_EQ(m_log.text(), "") << "written to the file of a variable that was unset";
}

// The description's text fields are fixed-size arrays: one filled to the last byte, without
// a terminating zero, is read within its bounds (AddressSanitizer sees any read past it).
TEST_F(ManagerLifecycleTest, DescriptionFieldsWithoutTerminatorAreReadWithinBounds)
{
    vek::sdk::CameraInfo info;
    const std::string url = "http://" + m_camera->httpHostPort() + "/";
    std::memset(info.vendor, 'x', sizeof(info.vendor));
    std::memcpy(info.vendor, "CAP", 3);
    std::memset(info.url, '/', sizeof(info.url));
    std::memcpy(info.url, url.data(), url.size());
    std::memset(info.login, 'u', sizeof(info.login));
    std::memset(info.password, 'p', sizeof(info.password));

    vek::sdk::Error error = vek::sdk::Error::unknownError;
    ManagerPtr manager = vca_host::adopt(m_plugin->obtainCameraManager(info, &error));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(error, vek::sdk::Error::noError);
    // The URL was read up to the end of its field: the camera is asked, and refuses the
    // 256-byte user name.
    const char* manifest = manager->capabilitiesManifest(&error);
    ASSERT_NE(manifest, nullptr);
    EXPECT_STREQ(manifest, "");
    EXPECT_TRUE(m_camera->waitForRequests(1, kWait));
}

} // namespace
} // namespace manager_test
