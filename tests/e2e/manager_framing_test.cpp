// Framing of the notification stream through real sockets: the simulated camera writes the
// bytes of each case, the manager cuts them into messages, and the packets and log lines
// show what it made of them.

#include <regex>
#include <thread>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;

std::string message(const std::string& type)
{
    return rawMessage(messageBody(type));
}

// A message of `totalSize` bytes that says so in its header, padded with one long field.
std::string messageOfSize(std::size_t totalSize, const std::string& type)
{
    const std::string body = messageBody(type) + "pad=";
    std::string bytes = rawMessage(body, std::to_string(totalSize));
    bytes.resize(totalSize - 1, 'x');
    return bytes + "\n";
}

std::vector<std::string> chunks(const std::string& bytes, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < bytes.size(); i += size)
        pieces.push_back(bytes.substr(i, size));
    return pieces;
}

struct Case
{
    const char* name;
    std::vector<std::string> pieces; //< One write each, with a pause between them.
    std::vector<std::string> packets; //< "+md": a started packet of type md.
    std::vector<std::string> lines; //< Patterns of log lines that must come, in this order.
    const char* forbidden = nullptr; //< A pattern that no line may match.
};

std::vector<Case> cases()
{
    const std::string md = message("md");
    const std::string fd = message("fd");
    const std::string mdSize = std::to_string(md.size());
    return {
        {"two messages and a partial header in one write, the rest later",
            {md + message("vca") + fd.substr(0, 10), fd.substr(10)}, {"+md", "+vca"},
            {"Message received\\. Type = md$", "Message received\\. Type = vca$",
                "Message header is not complete, buffer size = 10$",
                // fd is in the manifest but was not asked for
                "Message received\\. Type = fd$", "Packed with undefined event type received\\. Uuid = fd$"}},
        {"one message over many writes", chunks(md, 16), {"+md"},
            {"Message header is not complete, buffer size = \\d+$",
                "Message is not complete, message size = " + mdSize + ", buffer size = \\d+$",
                "Message ready, size = " + mdSize + " buffer size = " + mdSize + "$",
                // The line break as the log file shows it, escaped.
                "Message treated, size = " + mdSize + " buffer size = 0\\\\n$"}},
        {"exactly 4096 bytes", {messageOfSize(4096, "md")}, {"+md"},
            {"Message ready, size = 4096 buffer size = 4096$", "Event \\[start\\] md sent to server$"}},
        {"4097 bytes, over the buffer", {messageOfSize(4097, "md")}, {},
            {"Corrupted message\\. Wrong message size, message size = 4097, buffer size = \\d+$"}},
        {"size 0, then a good message", {rawMessage(messageBody("md"), "0"), md}, {"+md"},
            {"Corrupted message\\. Wrong message size, message size = 0, buffer size = \\d+$",
                "Message ready, size = " + mdSize + " buffer size = " + mdSize + "$"}},
        {"size -5, then a good message", {rawMessage(messageBody("md"), "-5"), md}, {"+md"},
            {"Corrupted message\\. Wrong message size, message size = -5, buffer size = \\d+$",
                "Message received\\. Type = md$"}},
        {"size without digits", {rawMessage(messageBody("md"), "abc")}, {},
            {"Corrupted message\\. Wrong message size, message size = 0, buffer size = \\d+$"}},
        // The 10 bytes are a message of no fields; what follows has no preamble.
        {"size 10", {rawMessage(messageBody("md"), "10")}, {},
            {"Message ready, size = 10 buffer size = \\d+$", "Message received\\. Type = $",
                "Packed with undefined event type received\\. Uuid = $",
                "Corrupted message\\. Wrong preamble, preamble = , buffer size = \\d+$"}},
        {"corrupt preamble, then a good message", {"DOOFTEX" + md.substr(7), md}, {"+md"},
            {"Corrupted message\\. Wrong preamble, preamble = DOOFTEX, buffer size = " + mdSize + "$",
                "Message received\\. Type = md$"}},
        {"27 bytes without preamble wait for the 28th", {std::string(27, 'X'), "X"}, {},
            {"Message header is not complete, buffer size = 27$",
                "Corrupted message\\. Wrong preamble, preamble = XXXXXXXX, buffer size = 28$"}},
        // "ip" is found after "type" and the search goes on from there.
        {"keys out of order", {rawMessage("\ntype=md\nip=127.0.0.1\nunitname=VCA-SIM\n")}, {},
            {"Message received\\. Type = $", "Packed with undefined event type received\\. Uuid = $"}},
        {"carriage return before the line feed", {rawMessage("\nip=127.0.0.1\ntype=md\r\ninfo=x\n")}, {},
            {"Packed with undefined event type received\\. Uuid = md\\\\r$"}},
        {"zero byte inside another value", {rawMessage(std::string("\nunitname=VCA\0SIM\ntype=md\n", 26))},
            {"+md"}, {"Message received\\. Type = md$"}},
        {"zero byte inside the type", {rawMessage(std::string("\nip=1\ntype=m\0d\ninfo=x\n", 22))}, {},
            {"Packed with undefined event type received\\. Uuid = m_d$"}},
        {"zero byte as the last byte ends the last value", {rawMessage(std::string("\nip=1\ntype=md\0", 14))},
            {"+md"}, {"Message received\\. Type = md$"}},
        {"heartbeat", {message("heartbeat")}, {}, {"Message received\\. Type = heartbeat$"},
            "Packed with undefined|Event \\["},
    };
}

class ManagerFramingTest: public ManagerTest
{};

// Waits until `patterns` have matched lines in order and the pass of the last one is over.
bool waitForSequence(
    const vca_host::PluginLogFile& log, const std::vector<std::string>& patterns, std::string* missing)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    const std::regex finished("Buffer processing finished");
    for (;;)
    {
        const std::vector<std::string> lines = log.lines();
        std::size_t next = 0;
        std::size_t matched = 0;
        for (; next < lines.size() && matched < patterns.size(); ++next)
        {
            if (std::regex_search(lines[next], std::regex(patterns[matched])))
                ++matched;
        }
        const bool passOver = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end(),
            [&finished](const std::string& line) { return std::regex_search(line, finished); });
        if (matched == patterns.size() && passOver)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
        {
            *missing = matched < patterns.size() ? patterns[matched] : "the end of the pass";
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

TEST_F(ManagerFramingTest, StreamIsCutIntoMessagesAsTheHeadersSay)
{
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    for (const Case& c: cases())
    {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startCamera());
        vca_host::RecordingHandler handler;
        ManagerPtr manager = obtainManager();
        ASSERT_EQ(start(manager.get(), {kMotionId, kVcaId}, &handler), Error::noError);
        ASSERT_TRUE(m_camera->waitForAccepted(1, kWait));
        ASSERT_TRUE(m_log.waitForLine("Connection to VCA camera notification server established", kWait));
        m_log.clear();

        // The pause makes each piece a read of its own, as far as loopback allows.
        m_camera->sendRaw(c.pieces, 100ms);
        std::string missing;
        EXPECT_TRUE(waitForSequence(m_log, c.lines, &missing)) << "no line matched: " << missing;

        std::vector<std::string> packets;
        for (const vca_host::RecordedPacket& packet: handler.packets())
        {
            for (const vca_host::RecordedEvent& event: packet.events)
                packets.push_back((event.active ? "+" : "-") + event.description);
        }
        EXPECT_EQ(packets, c.packets);
        if (c.forbidden)
        {
            EXPECT_EQ(countMatching(c.forbidden), 0U) << c.forbidden;
        }
        EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    }
}

} // namespace
} // namespace manager_test
