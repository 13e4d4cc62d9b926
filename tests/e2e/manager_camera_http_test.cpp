// The manager's exchanges with the camera's CGI through the built plugin, against whatever
// answers on the camera's address: hostile answers, and a Basic login asked for by a server
// that is not the camera that asked for Digest.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "manager_fixture.h"

namespace manager_test {
namespace {

using vek::sdk::Error;

constexpr char kNamesQuery[] = "action=list&group=eventprofile.P*.name";
constexpr char kHeartbeatQuery[] = "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13";
constexpr char kStateQuery[] = "action=list&group=eventprofile.P*.enable";
const std::string kBasicRefusedLine =
    "Refused to send the password to a Basic login request: this camera asked for a Digest login before\\. "
    "Check that no other device answers on the camera's address, and the camera's login settings\\.$";

vca_sim::QueryFault rawFault(const std::string& query, const std::string& answer)
{
    vca_sim::QueryFault fault;
    fault.query = query;
    fault.rawAnswer = answer;
    return fault;
}

class ManagerCameraHttpTest: public ManagerTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startCamera());
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
    }

    // As if another server had taken the camera's address, asking for Basic with the same
    // user and password. The camera keeps its port, which another process could otherwise
    // take meanwhile.
    void replaceCameraWithBasicServer()
    {
        m_camera->setAuth(vca_sim::AuthScheme::basic);
        m_camera->clearRequests();
    }

    std::size_t authorizedRequests() const
    {
        std::size_t count = 0;
        for (const vca_sim::CgiRequest& request: m_camera->requests())
            count += request.authorized ? 1 : 0;
        return count;
    }
};

// libcurl 7.88 read freed memory, and killed the host, when an answer whose first header line
// is folded followed an answer with headers (here the login challenge) on the same handle.
TEST_F(ManagerCameraHttpTest, FoldedFirstHeaderLineInACgiAnswerIsSurvived)
{
    const std::string kFolded = "HTTP/1.1 200 OK\r\n :\r\n\r\n";
    struct Case
    {
        const char* name;
        const char* query;
        int remaining;
    };
    const Case cases[] = {
        {"second answer of the start (after the challenge)", kNamesQuery, 1},
        {"every answer to the rule names", kNamesQuery, -1},
        {"answer to the heartbeat", kHeartbeatQuery, -1},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera->clearQueryFaults();
        vca_sim::QueryFault fault = rawFault(c.query, kFolded);
        fault.remaining = c.remaining;
        m_camera->addQueryFault(fault);

        ManagerPtr manager = obtainManager();
        const Error result = start(manager.get(), {kMotionId});
        EXPECT_TRUE(result == Error::noError || result == Error::networkError) << static_cast<int>(result);
        EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    }

    // The state query of the manifest too, and the plugin still serves the camera afterwards.
    m_camera->clearQueryFaults();
    m_camera->addQueryFault(rawFault(kStateQuery, kFolded));
    ManagerPtr manager = obtainManager();
    vek::sdk::Error error = vek::sdk::Error::noError;
    EXPECT_STREQ(manager->capabilitiesManifest(&error), "");
    m_camera->clearQueryFaults();
    EXPECT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
}

TEST_F(ManagerCameraHttpTest, CameraThatOnlySpeaksBasicIsServed)
{
    ASSERT_NO_FATAL_FAILURE(replaceCameraWithBasicServer());
    ManagerPtr manager = obtainManager();
    vek::sdk::Error error = vek::sdk::Error::noError;
    EXPECT_STRNE(manager->capabilitiesManifest(&error), "");
    EXPECT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);
    EXPECT_EQ(countMatching(kBasicRefusedLine), 0U);
    EXPECT_GE(authorizedRequests(), 8U) << "the manifest's query and the start's seven";
}

// Once the camera asked for Digest, the manager never sends the password in the clear, in later
// starts and manifests as well (each with a controller of its own).
TEST_F(ManagerCameraHttpTest, BasicLoginAfterDigestGetsNoPasswordForTheManagersLife)
{
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kMotionId}), Error::noError);
    EXPECT_EQ(manager->stopFetchingMetadata(), Error::noError);

    ASSERT_NO_FATAL_FAILURE(replaceCameraWithBasicServer());
    vek::sdk::Error error = vek::sdk::Error::noError;
    EXPECT_STREQ(manager->capabilitiesManifest(&error), "");
    EXPECT_EQ(start(manager.get(), {kMotionId}), Error::networkError);
    EXPECT_EQ(countMatching("Failed to get VCA-camera analytic rules\\.$"), 1U);
    EXPECT_EQ(authorizedRequests(), 0U) << "the Basic login got the password";
    // One line per refused request: the manifest's one and the start's four rule queries, each
    // about this camera.
    EXPECT_EQ(countMatching(kBasicRefusedLine), 5U);
    for (const vca_host::PluginLogFile::Entry& entry: m_log.entries())
    {
        if (entry.line.find("Basic login") != std::string::npos)
        {
            EXPECT_EQ(entry.context, m_camera->httpHostPort()) << entry.line;
        }
    }

    // A manager made afterwards has learnt nothing yet: a camera that speaks only Basic.
    ManagerPtr fresh = obtainManager();
    EXPECT_EQ(start(fresh.get(), {kMotionId}), Error::noError);
    EXPECT_EQ(fresh->stopFetchingMetadata(), Error::noError);
    // The four rule queries, the heartbeat and the port; the rule's notification is on since
    // the first start.
    EXPECT_GE(authorizedRequests(), 6U);
}

// Every failed step of a start is followed by a line about this camera with the cause and what
// to check; the step's own line stays as it is.
TEST_F(ManagerCameraHttpTest, FailedStepIsFollowedByItsCause)
{
    constexpr char kPortQuery[] = "action=list&group=Event.Notify.tcp.listenport";
    const auto withStatus = [](const std::string& query, int status)
    {
        vca_sim::QueryFault fault;
        fault.query = query;
        fault.status = status;
        return fault;
    };
    const auto withBody = [](const std::string& query, const std::string& body)
    {
        vca_sim::QueryFault fault;
        fault.query = query;
        fault.body = body;
        return fault;
    };
    struct Case
    {
        const char* name;
        std::vector<vca_sim::QueryFault> faults;
        std::string step; //< The step's line, a pattern.
        std::string cause; //< A pattern in the line after it.
    };
    const std::string rulesStep = "^manager\\.cpp: Failed to get VCA-camera analytic rules\\.$";
    const std::string heartbeatStep = "^manager\\.cpp: Failed to set VCA-camera heartbeat$";
    const std::string portStep = "^manager\\.cpp: Failed to get VCA-camera tcp notification server port\\.$";
    const std::vector<std::string> ruleQueries = {kNamesQuery,
        "action=list&group=eventprofile.P*.description", kStateQuery,
        "action=list&group=eventprofile.P*.Notification.Tcp.enable"};
    std::vector<vca_sim::QueryFault> refusedLogin;
    refusedLogin.reserve(ruleQueries.size());
    for (const std::string& query: ruleQueries)
        refusedLogin.push_back(withStatus(query, 401));
    const Case cases[] = {
        {"login refused", refusedLogin, rulesStep,
            "answered 401 to the request for its rule names \\(eventprofile\\.P\\*\\.name\\): check the user "
            "name and "
            "password\\.$"},
        // The other three rule queries answer: the name query's failure is the cause all the same.
        {"rule names alone answered 500", {withStatus(kNamesQuery, 500)}, rulesStep,
            "answered 500 to the request for its rule names \\(eventprofile\\.P\\*\\.name\\): check the "
            "camera's web server\\.$"},
        // The login round went well; the request with the password was closed unanswered.
        {"retry after the challenge closed", {rawFault(kNamesQuery, "")}, rulesStep,
            "gave no HTTP answer to the request for its rule names"},
        {"heartbeat forbidden", {withStatus(kHeartbeatQuery, 403)}, heartbeatStep,
            "answered 403 to the request for the health heartbeat \\(Event\\.Rule\\.health\\): check that "
            "the user may "
            "read and change"},
        {"heartbeat not confirmed", {withBody(kHeartbeatQuery, "NG\n")}, heartbeatStep,
            "the camera did not confirm the heartbeat"},
        {"port answered 500", {withStatus(kPortQuery, 500)}, portStep,
            "answered 500 to the request for its notification port \\(Event\\.Notify\\.tcp\\.listenport\\): "
            "check the "
            "camera's web server\\.$"},
        {"port out of range", {withBody(kPortQuery, "Event.Notify.tcp.listenport=0\n")}, portStep,
            "does not report Event\\.Notify\\.tcp\\.listenport as a number from 1 to 65535"},
        {"port answer cut short",
            {rawFault(kPortQuery, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nEvent.Notify")}, portStep,
            "answer to the request for its notification port \\(Event\\.Notify\\.tcp\\.listenport\\) broke "
            "off before its "
            "end: check the "
            "network\\.$"},
    };
    const std::regex causeLine("^manager\\.cpp: Cause: ");
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        m_camera->clearQueryFaults();
        for (const vca_sim::QueryFault& fault: c.faults)
            m_camera->addQueryFault(fault);
        m_log.clear();
        ManagerPtr manager = obtainManager();
        EXPECT_EQ(start(manager.get(), {kMotionId}), Error::networkError);

        const std::vector<vca_host::PluginLogFile::Entry> entries = m_log.entries();
        const auto step = std::find_if(entries.begin(), entries.end(),
            [&](const auto& entry) { return std::regex_search(entry.line, std::regex(c.step)); });
        ASSERT_NE(step, entries.end()) << "no line " << c.step;
        ASSERT_NE(step + 1, entries.end()) << "nothing after the step's line";
        const vca_host::PluginLogFile::Entry& cause = *(step + 1);
        EXPECT_TRUE(std::regex_search(cause.line, causeLine)) << cause.line;
        EXPECT_TRUE(std::regex_search(cause.line, std::regex(c.cause))) << cause.line;
        EXPECT_EQ(cause.context, m_camera->httpHostPort()) << cause.line;
        EXPECT_EQ(countMatching("Cause: "), 1U) << "one cause line, after the failed step";
    }
}

} // namespace
} // namespace manager_test
