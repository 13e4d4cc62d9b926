// The manager's exchanges with the camera's CGI through the built plugin, against whatever
// answers on the camera's address: hostile answers, and a Basic login asked for by a server
// that is not the camera that asked for Digest.

#include <string>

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

    // Replaces the camera with a server on the same address that asks for Basic with the
    // same user and password.
    void replaceCameraWithBasicServer()
    {
        vca_sim::CameraConfig config;
        config.auth = vca_sim::AuthScheme::basic;
        config.user = "operator";
        config.password = "s3cret!";
        config.rules = defaultRules();
        config.httpPort = m_camera->httpPort();
        m_camera.reset();
        m_camera = std::make_unique<vca_sim::SimulatedCamera>(config);
        std::string error;
        ASSERT_TRUE(m_camera->start(&error)) << error;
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
    for (const vca_host::LogCapture::Entry& entry: m_log.entries())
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
    EXPECT_GE(authorizedRequests(), 7U);
}

} // namespace
} // namespace manager_test
