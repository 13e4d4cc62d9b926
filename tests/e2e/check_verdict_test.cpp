// vca-host --check and the plugin's own start against the same faulty simulated camera: the
// check names the fault, and both come to the same verdict on whether the camera gives events.
// One table drives both. The plugin's verdict: its start returns 0 and a heartbeat message
// arrives on its notification connection within a heartbeat interval and a margin, with no
// broken connection before it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <vca_test/host_process.h>
#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;

// A heartbeat interval (13 s) and a margin: both the check and the plugin have seen one by then.
constexpr auto kHeartbeatWait = 17s;
constexpr auto kCheckExitWait = 120s;

constexpr char kNamesQuery[] = "action=list&group=eventprofile.P*.name";
constexpr char kDescriptionsQuery[] = "action=list&group=eventprofile.P*.description";
constexpr char kStateQuery[] = "action=list&group=eventprofile.P*.enable";
constexpr char kTcpStateQuery[] = "action=list&group=eventprofile.P*.Notification.Tcp.enable";
constexpr char kSwitchQuery[] = "action=update&group=eventprofile.P0.Notification.tcp&enable=yes";
constexpr char kHeartbeatQuery[] = "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13";
constexpr char kPortQuery[] = "action=list&group=Event.Notify.tcp.listenport";

vca_sim::QueryFault statusFault(const char* query, int status)
{
    vca_sim::QueryFault fault;
    fault.query = query;
    fault.status = status;
    return fault;
}

vca_sim::QueryFault bodyFault(const char* query, std::string body)
{
    vca_sim::QueryFault fault;
    fault.query = query;
    fault.body = std::move(body);
    return fault;
}

vca_sim::QueryFault rawFault(const char* query, std::string answer)
{
    vca_sim::QueryFault fault;
    fault.query = query;
    fault.rawAnswer = std::move(answer);
    return fault;
}

struct FaultCase
{
    const char* name; //< A test name: letters, digits and underscores.
    std::function<void(vca_sim::CameraConfig&)> configure; //< Before the camera starts.
    std::function<void(vca_sim::SimulatedCamera&)> arrange; //< Once it runs.
    bool givesEvents;
    const char* checkSays; //< A text of the check's output.
    bool cgiRefused = false; //< The URL names a port nobody listens on.
    // The check says that the rules, or which are enabled, are unknown: their query failed.
    bool rulesUnknown = false;
    bool cgiTimesOut = false; //< The URL names a port whose connections are never accepted.
};

// Names the case in the test's name and messages, rather than its bytes.
void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

void none(vca_sim::CameraConfig&)
{
}
void nothing(vca_sim::SimulatedCamera&)
{
}

const FaultCase kCases[] = {
    {"healthy", none, nothing, true, "check: verdict: the camera gives events (first heartbeat in "},
    // The farm's faults.
    {"refuse", none, [](auto& c) { c.setAccepting(false); }, false,
        "check: notification connection: FAILED: the camera's notification port 127.0.0.1:"},
    {"reset", [](auto& c) { c.streamFault = vca_sim::StreamFault::reset; }, nothing, false,
        "reset the connection after"},
    {"silent", none, [](auto& c) { c.setStalled(true); }, false,
        "accepted the connection, then sent nothing for 15 s, not even its heartbeat"},
    {"garbage", [](auto& c) { c.streamFault = vca_sim::StreamFault::garbage; }, nothing, false,
        "sends bytes that are not framed messages"},
    {"slow", [](auto& c) { c.answerDelay = 2500ms; }, nothing, true,
        "check: CGI answer time: WARNING: the camera's CGI is slow (analytics rules took "},
    {"basic", [](auto& c) { c.auth = vca_sim::AuthScheme::basic; }, nothing, true,
        "check: verdict: the camera gives events"},
    {"wrong_password", [](auto& c) { c.password = "another one"; }, nothing, false,
        "check: analytics rules: FAILED: the camera's CGI at http://127.0.0.1:", false, true},
    {"oversize",
        [](auto& c)
        {
            c.streamFault = vca_sim::StreamFault::oversize;
            c.descriptionPadding = 1024 * 1024;
        },
        nothing, false, "declares 5000 bytes, over the bound of 4096"},
    // Faults of single queries and settings.
    {"web_server_refused", none, nothing, false, "the connection was refused (Connection refused)", true},
    {"web_server_times_out", none, nothing, false,
        "the connection timed out after 5 s (Connection timed out)", false, false, true},
    {"not_a_vca_camera", none,
        [](auto& c)
        {
            for (const char* query: {kNamesQuery, kDescriptionsQuery, kStateQuery, kTcpStateQuery})
                c.addQueryFault(statusFault(query, 404));
        },
        false,
        "answered 404 to the request for its rule names (eventprofile.P*.name): check that this is a VCA",
        false, true},
    {"no_enabled_rule", none,
        [](auto& c) {
            c.setRules({{0, "Door", "", "md", false, false}, {1, "Hall", "", "vca", false, true}});
        },
        false, "check: enabled rules: FAILED: none of the camera's 2 analytics rules is enabled"},
    {"rule_names_answer_500", none, [](auto& c) { c.addQueryFault(statusFault(kNamesQuery, 500)); }, false,
        "answered 500 to the request for its rule names (eventprofile.P*.name)", false, true},
    {"rule_state_answer_cut_short", none,
        [](auto& c) {
            c.addQueryFault(
                rawFault(kStateQuery, "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\neventprofile"));
        },
        false, "which rules are enabled could not be read: ", false, true},
    // Rule 1 notifies already: the camera gives its events, rule 0's notification stays off.
    {"notification_switch_refused", none, [](auto& c) { c.addQueryFault(statusFault(kSwitchQuery, 500)); },
        true, "check: notification switch of rule 0: FAILED: TCP notification of rule 0 is off"},
    {"heartbeat_not_confirmed", none,
        [](auto& c) { c.addQueryFault(bodyFault(kHeartbeatQuery, "#400\r\n")); }, false,
        "check: heartbeat: FAILED: the camera did not confirm the heartbeat"},
    {"port_not_a_number", none, [](auto& c) { c.setReportedNotificationPort("none"); }, false,
        "check: notification port: FAILED: the camera does not report Event.Notify.tcp.listenport"},
    {"port_retry_closed", none, [](auto& c) { c.addQueryFault(rawFault(kPortQuery, "")); }, false,
        "gave no HTTP answer to the request for its notification port"},
};

class CheckVerdictTest: public ManagerTest, public ::testing::WithParamInterface<FaultCase>
{
protected:
    void SetUp() override
    {
        const FaultCase& c = GetParam();
        vca_sim::CameraConfig config;
        config.auth = vca_sim::AuthScheme::digest;
        config.user = "operator";
        config.password = "s3cret!"; //< The fixture's managers log in with this.
        config.rules = defaultRules();
        c.configure(config);
        m_camera = std::make_unique<vca_sim::SimulatedCamera>(config);
        std::string error;
        ASSERT_TRUE(m_camera->start(&error)) << error;
        c.arrange(*m_camera);
        m_url = "http://" + m_camera->httpHostPort() + "/";
        if (c.cgiRefused)
            m_url = "http://127.0.0.1:" + std::to_string(m_unusedPort.port()) + "/";
        if (c.cgiTimesOut)
        {
            ASSERT_NO_FATAL_FAILURE(fillBacklog());
            m_url = "http://127.0.0.1:" + std::to_string(m_backlogPort) + "/";
        }
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
    }

    struct CheckRun
    {
        std::optional<int> status;
        std::string out;
    };

    CheckRun runCheck(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args{"--check", "--url", m_url, "--user", "operator"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        const auto process = host_test::ChildProcess::start(
            host_test::buildDirectory() + "/bin/vca-host", args, {{"VCA_PASSWORD", "s3cret!"}}, &error);
        EXPECT_TRUE(process) << error;
        if (!process)
            return {};
        CheckRun run;
        run.status = process->waitForExit(kCheckExitWait);
        run.out = process->stdoutText() + process->stderrText();
        return run;
    }

    // Whether the plugin's start gives events: start 0, then a heartbeat before any failure.
    bool pluginGivesEvents()
    {
        ManagerPtr manager = obtainManager(m_url);
        const Error result = start(manager.get(), {kMotionId});
        bool heartbeat = false;
        if (result == Error::noError)
            heartbeat = waitForMatching("Message received\\. Type = heartbeat$", 1, kHeartbeatWait);
        const bool brokeFirst = countMatching("Receive failed|Failed to connect|Connection dropped") > 0;
        EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
        return result == Error::noError && heartbeat && !brokeFirst;
    }

    // A listener that never accepts, with its queue of one connection taken: the kernel drops
    // the handshakes of further connections, which then time out.
    void fillBacklog()
    {
        m_backlogListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(::bind(m_backlogListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(m_backlogListener, 0), 0);
        ASSERT_EQ(::getsockname(m_backlogListener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_backlogPort = ntohs(address.sin_port);
        m_backlogFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(m_backlogFiller, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }

    void TearDown() override
    {
        for (const int fd: {m_backlogFiller, m_backlogListener})
        {
            if (fd >= 0)
                ::close(fd);
        }
        ManagerTest::TearDown();
    }

    host_test::UnusedPort m_unusedPort;
    int m_backlogListener = -1;
    int m_backlogFiller = -1;
    std::uint16_t m_backlogPort = 0;
    std::string m_url;
};

TEST_P(CheckVerdictTest, CheckNamesTheFaultAndAgreesWithThePluginsStart)
{
    const FaultCase& c = GetParam();
    const CheckRun check = runCheck();
    ASSERT_TRUE(check.status) << "the check did not end\n" << check.out;
    EXPECT_EQ(*check.status, c.givesEvents ? 0 : 1) << check.out;
    EXPECT_NE(check.out.find(c.checkSays), std::string::npos) << "missing: " << c.checkSays << "\n"
                                                              << check.out;
    EXPECT_EQ(check.out.find(": unknown (the CGI could not be read)") != std::string::npos, c.rulesUnknown)
        << check.out;
    // The verdict is the last line, and only a good one says the camera gives events.
    EXPECT_NE(check.out.find("check: verdict: "), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("check: verdict: the camera gives events") != std::string::npos, c.givesEvents)
        << check.out;

    EXPECT_EQ(pluginGivesEvents(), c.givesEvents) << "the plugin's start disagrees with the check:\n"
                                                  << check.out;
}

INSTANTIATE_TEST_SUITE_P(SimulatorFaults, CheckVerdictTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// Text from the camera reaches the terminal and the JSON escaped: rule names with escape
// sequences, a bell and bidirectional-text controls.
class CheckOutputTest: public CheckVerdictTest
{};

TEST_P(CheckOutputTest, CameraTextIsEscapedAndJsonHasOneObjectPerStepAndAVerdict)
{
    // ESC ] 0 ; title BEL (sets a window title), ESC [ 2 J (clears the screen), U+202E, the C1
    // control CSI, U+2066, a byte that is no UTF-8 and an overlong form of ESC.
    const std::string hostile = "Door\x1b]0;owned\x07\x1b[2J\xe2\x80\xae"
                                "evil\xc2\x9b"
                                "1m\xe2\x81\xa6"
                                "x\xff\xc0\x9bok";
    m_camera->setRules({{0, hostile, "", "md", true, true}});

    const CheckRun text = runCheck();
    ASSERT_TRUE(text.status) << text.out;
    for (const std::string raw: {"\x1b", "\x07", "\xe2\x80\xae", "\xc2\x9b", "\xe2\x81\xa6", "\xff", "\xc0"})
        EXPECT_EQ(text.out.find(raw), std::string::npos) << "raw bytes reached the terminal: " << text.out;
    EXPECT_NE(text.out.find("Door\\x1B]0;owned\\x07\\x1B[2J\\u202Eevil\\x9B1m\\u2066x\\xFF\\xC0\\x9Bok"),
        std::string::npos)
        << text.out;

    const CheckRun json = runCheck({"--json"});
    ASSERT_TRUE(json.status) << json.out;
    EXPECT_EQ(*json.status, 0) << json.out;
    EXPECT_NE(json.out.find(
                  "Door\\u001B]0;owned\\u0007\\u001B[2J\\u202Eevil\\u009B1m\\u2066x\\uFFFD\\uFFFD\\uFFFDok"),
        std::string::npos)
        << json.out;
    std::istringstream lines(json.out);
    std::vector<std::string> objects;
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty())
            objects.push_back(line);
    }
    ASSERT_GE(objects.size(), 3U) << json.out;
    for (std::size_t i = 0; i + 1 < objects.size(); ++i)
    {
        for (const char* member: {"\"kind\":\"check\"", "\"step\":", "\"ok\":", "\"cause\":", "\"ms\":"})
            EXPECT_NE(objects[i].find(member), std::string::npos) << member << " missing: " << objects[i];
    }
    EXPECT_EQ(objects.back().rfind("{\"kind\":\"verdict\",\"ok\":true,", 0), 0U) << objects.back();
}

INSTANTIATE_TEST_SUITE_P(Healthy, CheckOutputTest, ::testing::Values(kCases[0]),
    [](const ::testing::TestParamInfo<FaultCase>&) { return std::string("hostile_rule_name"); });

} // namespace
} // namespace manager_test
