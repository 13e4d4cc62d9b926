// The notification server read back over a plain socket: framing, rules, heartbeats, and the
// stream faults that tests of a receiver need.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"
#include "vca_sim/simulated_camera.h"

namespace vca_sim::test {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits on the camera's connection counts, far above what loopback needs, so that
// a busy machine does not fail a test.
constexpr auto kWait = 10s;

// The last two fields of a rule are enabled and notification, and a rule fires only with both set:
// 1 and 4 do, 2 lacks notification, 3 is disabled. No heartbeat is configured, so a client sees
// only what the test causes. Tests below rely on these ids, texts and the count of four.
CameraConfig rulesOfEveryState()
{
    CameraConfig config;
    config.unitName = "Lobby-Cam";
    config.rules = {
        {1, "Entrance", "Someone entered", "md", true, true},
        {2, "Loiter", "", "vca", true, false},
        {3, "Faces", "", "fd", false, true},
        {4, "Custom", "", "tripwire 2", true, true},
    };
    return config;
}

// A started camera with one client already connected to it. The checks are EXPECT because the
// ASSERT macros can't be used in a constructor. The client is declared last and so is closed
// before the camera is destroyed.
struct Connected
{
    explicit Connected(CameraConfig config):
        camera(std::move(config))
    {
        EXPECT_TRUE(camera.start());
        EXPECT_EQ(client.connect(camera.notificationPort()), 0);
        // connect can return once the kernel has finished the handshake, before the camera has
        // accepted. A message sent in that gap would miss the client.
        EXPECT_TRUE(camera.waitForConnectionCount(1, kWait));
    }
    SimulatedCamera camera;
    NotifyClient client;
};

TEST(NotificationFraming, MessageReadBackByteForByte)
{
    Connected c(rulesOfEveryState());
    ASSERT_TRUE(c.camera.fireRule(1));
    const auto message = c.client.readMessage();
    ASSERT_TRUE(message);

    EXPECT_EQ(message->substr(0, 8), std::string("DOOFTEN\0", 8));
    // The declared size is that of the whole message, header included. For 200 bytes the field
    // holds "200" and 17 zero bytes, 20 bytes in all.
    const std::string sizeText = std::to_string(message->size());
    EXPECT_EQ(message->substr(8, sizeText.size()), sizeText);
    EXPECT_EQ(
        message->substr(8 + sizeText.size(), 20 - sizeText.size()), std::string(20 - sizeText.size(), '\0'))
        << "the size field is padded with zero bytes to offset 28";

    // The nine keys in order, each introduced by a line feed, and nothing else in the body.
    const char* keys[] = {"ip", "unitname", "datetime", "dts", "type", "info", "id", "rulesname", "rulesdts"};
    // The cursor stands on the line feed in front of the next key. Behind the last value there is
    // none, so the message size takes its place, and the check after the loop shows that no other
    // line follows.
    std::size_t cursor = 28;
    for (const char* key: keys)
    {
        const std::string search = std::string("\n") + key + "=";
        ASSERT_EQ(message->compare(cursor, search.size(), search), 0) << "key " << key << " at " << cursor;
        // Starts one further on, or find would return the line feed the cursor already stands on.
        cursor = message->find('\n', cursor + 1);
        if (cursor == std::string::npos)
            cursor = message->size();
    }
    EXPECT_EQ(cursor, message->size());

    EXPECT_EQ(field(*message, "ip"), "127.0.0.1");
    EXPECT_EQ(field(*message, "unitname"), "Lobby-Cam");
    EXPECT_EQ(field(*message, "type"), "md");
    EXPECT_EQ(field(*message, "id"), "1");
    EXPECT_EQ(field(*message, "rulesname"), "Entrance");
    EXPECT_EQ(field(*message, "info"), "Someone entered");
    const auto datetime = field(*message, "datetime").value_or("");
    // The time itself varies, so only its shape is checked: 19 characters with '-' and ':' in
    // their places.
    EXPECT_EQ(datetime.size(), std::strlen("2026-12-22 17:40:00")) << datetime;
    EXPECT_EQ(datetime[4], '-');
    EXPECT_EQ(datetime[13], ':');
    const auto dts = field(*message, "dts").value_or("");
    // Ten digits of seconds and six of microseconds. Seconds since 1970 have had ten digits since
    // 2001 and keep them until 2286.
    EXPECT_EQ(dts.size(), 16u) << "microseconds since 1970: " << dts;
    EXPECT_EQ(field(*message, "rulesdts"), dts);
}

TEST(NotificationFraming, FrameMessageCountsTheHeader)
{
    // The literal is split because "\028" would be read as the octal escape \02 followed by an 8.
    // The length 10 is given so that the zero byte does not end the string.
    EXPECT_EQ(frameMessage(""),
        std::string("DOOFTEN\0"
                    "28",
            10)
            + std::string(18, '\0'));
    // 4068 bytes of body and 28 of header make 4096, the number the size field must show.
    const auto framed = frameMessage(std::string(4068, 'x'));
    EXPECT_EQ(framed.size(), 4096u);
    EXPECT_EQ(framed.substr(8, 5), std::string("4096\0", 5));
}

TEST(NotificationRules, OnlyArmedRulesFire)
{
    Connected c(rulesOfEveryState());
    struct Case
    {
        const char* why;
        int rule;
        bool sent;
        const char* type;
    };
    const Case cases[] = {
        {"enabled, notification on", 1, true, "md"},
        {"enabled, notification off", 2, false, nullptr},
        {"disabled, notification on", 3, false, nullptr},
        {"any text as the type", 4, true, "tripwire 2"},
        {"no such rule", 9, false, nullptr},
    };
    for (const auto& k: cases)
    {
        // The return value tells whether the rule fired; the reads below check that the stream
        // agrees.
        EXPECT_EQ(c.camera.fireRule(k.rule), k.sent) << k.why;
        // A marker after each case shows whether anything came before it.
        c.camera.sendMessage("marker");
        if (k.sent)
        {
            const auto message = c.client.readMessage();
            ASSERT_TRUE(message) << k.why;
            EXPECT_EQ(field(*message, "type"), k.type) << k.why;
            EXPECT_EQ(field(*message, "id"), std::to_string(k.rule)) << k.why;
        }
        // Reading the marker also empties the stream, so the next case starts with nothing left
        // over from this one.
        const auto marker = c.client.readMessage();
        ASSERT_TRUE(marker) << k.why;
        EXPECT_EQ(field(*marker, "type"), "marker") << k.why << ": something unexpected came first";
    }
}

// Rule 2 is enabled and lacks only notification, so the one switch is enough, and the message
// comes over the connection that was already open.
TEST(NotificationRules, SwitchedOnOverTheCgiThenFires)
{
    Connected c(rulesOfEveryState());
    EXPECT_FALSE(c.camera.fireRule(2));
    const auto answer = httpGet("http://" + c.camera.httpHostPort()
        + "/nvc-cgi/admin/param.fcgi?action=update&group=eventprofile.P2.Notification.tcp&enable=yes");
    // The CGI reports its result in the body. The answer is awaited before firing, so the update
    // has been handled by then.
    ASSERT_EQ(answer.body.substr(0, 4), "#200");
    EXPECT_TRUE(c.camera.fireRule(2));
    const auto message = c.client.readMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(field(*message, "type"), "vca");
}

TEST(NotificationStream, EveryConnectionGetsEveryMessage)
{
    Connected c(rulesOfEveryState());
    NotifyClient second;
    ASSERT_EQ(second.connect(c.camera.notificationPort()), 0);
    // Both connections must be known to the camera before the send, or the second could miss the
    // message.
    ASSERT_TRUE(c.camera.waitForConnectionCount(2, kWait));
    c.camera.sendMessage("md");
    for (NotifyClient* client: {&c.client, &second})
    {
        const auto message = client->readMessage();
        ASSERT_TRUE(message);
        EXPECT_EQ(field(*message, "type"), "md");
    }
    EXPECT_EQ(c.camera.acceptedCount(), 2);
}

TEST(NotificationStream, RawPiecesArriveInOrder)
{
    Connected c(rulesOfEveryState());
    const std::string message = c.camera.buildMessage("md", 1, "Entrance");
    // The cuts fall inside the preamble (after 5 bytes) and beyond the 28-byte header (after 35).
    // Then come two messages in one piece and 11 bytes that are no message.
    const std::vector<std::string> pieces = {message.substr(0, 5), message.substr(5, 30), message.substr(35),
        message + message, std::string("BADPREAMBLE", 11)};
    c.camera.sendRaw(pieces, 20ms);
    std::string expected;
    for (const auto& p: pieces)
        expected += p;
    // TCP keeps the order of bytes but not the borders between pieces, so only the joined bytes
    // can be compared.
    EXPECT_EQ(c.client.read(expected.size()), expected);
}

TEST(NotificationStream, OrderlyCloseAfterQueuedData)
{
    Connected c(rulesOfEveryState());
    c.camera.sendMessage("md");
    // Called right after the send, when the message may still be queued; closing must not throw it
    // away.
    c.camera.closeConnections();
    EXPECT_TRUE(c.client.readMessage()) << "data sent before the close arrives";
    // waitForEnd gives 0 for an orderly end and the errno otherwise, ECONNRESET after a reset.
    EXPECT_EQ(c.client.waitForEnd(), 0) << "then an orderly end";
    EXPECT_TRUE(c.camera.waitForConnectionCount(0, kWait));
}

TEST(NotificationStream, ResetIsAbortive)
{
    Connected c(rulesOfEveryState());
    c.camera.resetConnections();
    EXPECT_EQ(c.client.waitForEnd(), ECONNRESET);
    EXPECT_TRUE(c.camera.waitForConnectionCount(0, kWait));
}

TEST(NotificationStream, PeerCloseIsNoticed)
{
    Connected c(rulesOfEveryState());
    c.client.connect(c.camera.notificationPort()); // closes the first connection, opens another
    // acceptedCount includes connections that have since closed, the connection count only open
    // ones. Waiting for the second accept comes first, because until then a count of 1 could still
    // be the old connection.
    ASSERT_TRUE(c.camera.waitForAccepted(2, kWait));
    EXPECT_TRUE(c.camera.waitForConnectionCount(1, kWait));
}

TEST(NotificationStream, StopAcceptingRefusesThenResumesOnTheSamePort)
{
    Connected c(rulesOfEveryState());
    const auto port = c.camera.notificationPort();
    c.camera.setAccepting(false);
    NotifyClient refused;
    // A refusal means that nothing listens on the port, which differs from accepting a connection
    // and dropping it.
    EXPECT_EQ(refused.connect(port), ECONNREFUSED);
    c.camera.sendMessage("md");
    EXPECT_TRUE(c.client.readMessage()) << "open connections keep being served";

    c.camera.setAccepting(true);
    EXPECT_EQ(c.camera.notificationPort(), port);
    NotifyClient again;
    EXPECT_EQ(again.connect(port), 0);
    // The refused attempt is not counted: the first connection and this one make 2.
    EXPECT_TRUE(c.camera.waitForAccepted(2, kWait));
}

TEST(NotificationStream, StalledSendsNothing)
{
    Connected c(rulesOfEveryState());
    c.camera.setStalled(true);
    EXPECT_TRUE(c.camera.fireRule(1)) << "the rule fires, the camera just says nothing";
    c.camera.sendRaw({"raw bytes"});
    NotifyClient late;
    ASSERT_EQ(late.connect(c.camera.notificationPort()), 0);
    // The late client must be accepted while the camera is still stalled, or it would not show
    // that such a connection works afterwards.
    ASSERT_TRUE(c.camera.waitForAccepted(2, kWait)) << "a stalled camera still accepts";
    // Messages from the stalled time are dropped, not queued, so the marker is the first thing
    // either client reads.
    c.camera.setStalled(false);
    c.camera.sendMessage("marker");
    for (NotifyClient* client: {&c.client, &late})
    {
        const auto first = client->readMessage();
        ASSERT_TRUE(first);
        EXPECT_EQ(field(*first, "type"), "marker") << "nothing of the stalled time was sent";
    }
}

// Switches the heartbeat on over the CGI, measures the gap between two of them, then switches it
// off and checks for silence.
TEST(Heartbeat, AtTheIntervalOfTheLastUpdate)
{
    Connected c(rulesOfEveryState());
    EXPECT_FALSE(c.camera.heartbeat().enabled) << "off until configured";
    const std::string base = "http://" + c.camera.httpHostPort() + "/nvc-cgi/admin/param.fcgi?";
    ASSERT_EQ(httpGet(base + "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=1")
                  .body.substr(0, 4),
        "#200");

    const auto first = c.client.readMessage(5s);
    ASSERT_TRUE(first);
    const auto firstAt = std::chrono::steady_clock::now();
    EXPECT_EQ(field(*first, "type"), "heartbeat");
    const auto second = c.client.readMessage(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(field(*second, "type"), "heartbeat");
    // Less than the full second, because the first time is taken after the message was read; any
    // delay there shortens the measured gap.
    EXPECT_GE(std::chrono::steady_clock::now() - firstAt, 900ms) << "one interval between heartbeats";

    ASSERT_EQ(httpGet(base + "action=update&group=Event.Rule.health&tcp=yes&enable=no&interval=1")
                  .body.substr(0, 4),
        "#200");
    EXPECT_FALSE(c.camera.heartbeat().enabled);
    // Whatever was in flight at the update may still come; after that, only the marker.
    c.camera.sendMessage("marker");
    // Ends even without a marker: when nothing more arrives, readMessage fails and the ASSERT
    // leaves the test.
    while (true)
    {
        const auto message = c.client.readMessage();
        ASSERT_TRUE(message);
        if (field(*message, "type") == "marker")
            break;
    }
    // One and a half intervals, so a heartbeat that was still running would fall into this wait.
    EXPECT_FALSE(c.client.readMessage(1500ms)) << "no heartbeat after it was switched off";
}

TEST(Heartbeat, InitialStateFromTheConfiguration)
{
    CameraConfig config = rulesOfEveryState();
    // An interval of one second leaves ample room within the 5 seconds of the read, and no CGI
    // update is needed to start it.
    config.heartbeat = {true, 1, true};
    Connected c(config);
    const auto message = c.client.readMessage(5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(field(*message, "type"), "heartbeat");
}

TEST(Lifecycle, ManyCamerasAndRestart)
{
    std::vector<std::unique_ptr<SimulatedCamera>> cameras;
    for (int i = 0; i < 4; ++i)
    {
        cameras.push_back(std::make_unique<SimulatedCamera>(rulesOfEveryState()));
        ASSERT_TRUE(cameras.back()->start());
    }
    // Compares each pair once; all four cameras are running, so two equal ports would mean a wrong
    // report.
    for (std::size_t i = 0; i < cameras.size(); ++i)
    {
        for (std::size_t j = i + 1; j < cameras.size(); ++j)
            EXPECT_NE(cameras[i]->httpPort(), cameras[j]->httpPort());
    }
    NotifyClient client;
    ASSERT_EQ(client.connect(cameras[2]->notificationPort()), 0);
    ASSERT_TRUE(cameras[2]->waitForConnectionCount(1, kWait));
    // Taken before the stop, to compare with the ports after the restart.
    const auto ports = std::pair(cameras[2]->httpPort(), cameras[2]->notificationPort());
    cameras[2]->stop();
    EXPECT_EQ(client.waitForEnd(), 0) << "stop closes the connections";
    // The same client is used again: once its old connection has ended, connect opens a new one.
    EXPECT_EQ(client.connect(ports.second), ECONNREFUSED);
    ASSERT_TRUE(cameras[2]->start());
    EXPECT_EQ(std::pair(cameras[2]->httpPort(), cameras[2]->notificationPort()), ports)
        << "a restart keeps the ports";
    EXPECT_EQ(client.connect(ports.second), 0);
    EXPECT_TRUE(cameras[2]->waitForConnectionCount(1, kWait));
}

TEST(Lifecycle, BindFailureIsReported)
{
    SimulatedCamera first(CameraConfig{});
    ASSERT_TRUE(first.start());
    CameraConfig config;
    // The first camera is listening on this port, so the second cannot have it. Only this port is
    // set, and the error must name the server that failed.
    config.notificationPort = first.notificationPort();
    SimulatedCamera second(config);
    std::string error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_NE(error.find("notification server"), std::string::npos) << error;
}

// A reset in place, as a rebooted camera with its settings reset: the connection is reset,
// notification and heartbeat are off (rules kept), and the server stays on its port or moves,
// the old one refusing from then on.
TEST(NotificationReset, SettingsResetInPlaceOnTheSameOrANewPort)
{
    for (const bool newPort: {false, true})
    {
        SCOPED_TRACE(newPort ? "new port" : "same port");
        // A new camera in each round, so the second starts with its notifications still on.
        Connected c(rulesOfEveryState());
        const std::uint16_t oldPort = c.camera.notificationPort();
        const std::uint16_t httpPort = c.camera.httpPort();
        c.camera.resetSettings(newPort);
        EXPECT_EQ(c.client.waitForEnd(), ECONNRESET);
        EXPECT_FALSE(c.camera.heartbeat().enabled);
        for (const Rule& rule: c.camera.rules())
            EXPECT_FALSE(rule.tcpNotification) << rule.name;
        EXPECT_EQ(c.camera.rules().size(), 4U) << "the rules themselves are kept";
        // Rule 1 was armed before the reset, so only the cleared notification can stop it.
        EXPECT_FALSE(c.camera.fireRule(1)) << "a rule without notification sent a message";
        EXPECT_EQ(c.camera.httpPort(), httpPort);
        // Compares two truth values: the port must differ exactly when a new one was asked for.
        EXPECT_EQ(c.camera.notificationPort() != oldPort, newPort);

        NotifyClient old;
        // On the same port the server must be listening again after the reset; after a move
        // nothing may answer there.
        EXPECT_EQ(old.connect(oldPort), newPort ? ECONNREFUSED : 0);
        NotifyClient moved;
        EXPECT_EQ(moved.connect(c.camera.notificationPort()), 0);
    }
}

} // namespace
} // namespace vca_sim::test
