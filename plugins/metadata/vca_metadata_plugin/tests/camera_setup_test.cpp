// The camera-setup sequence against a simulated camera on loopback, and the camera address
// read from the host's URL.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vca_sim/simulated_camera.h>
#include <vek/vca/camera_setup.h>

namespace vek::vca {
namespace {

TEST(CameraAddressTest, CgiAddressLogContextAndNotificationHostFromOneUrl)
{
    struct Case
    {
        const char* reason;
        QString url;
        QString cgi;
        std::string logContext;
        QString notificationHost;
    };
    const std::vector<Case> cases = {
        {"http without a port", "http://10.0.0.5", "10.0.0.5", "10.0.0.5:80", "10.0.0.5"},
        {"http with the web server's port", "http://10.0.0.5:8080/", "10.0.0.5:8080", "10.0.0.5:8080",
            "10.0.0.5"},
        {"scheme in capitals", "HTTP://10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5"},
        {"user, password, path and query left out", "http://admin:pw@10.0.0.5:81/x?y=1", "10.0.0.5:81",
            "10.0.0.5:81", "10.0.0.5"},
        {"no scheme", "//10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5:8080", "10.0.0.5"},
        // The stream's port is not the web server's; the log still names the URL's port.
        {"rtsp stream", "rtsp://10.0.0.5:8554/stream1", "10.0.0.5", "10.0.0.5:8554", "10.0.0.5"},
        {"rtsp without a port", "rtsp://10.0.0.5/stream1", "10.0.0.5", "10.0.0.5:554", "10.0.0.5"},
        {"device service over TLS", "https://10.0.0.5:443/onvif/device_service", "10.0.0.5", "10.0.0.5:443",
            "10.0.0.5"},
        {"https without a port", "https://camera.local/onvif", "camera.local", "camera.local:443",
            "camera.local"},
        {"another scheme", "ftp://10.0.0.5:21/", "10.0.0.5", "10.0.0.5:21", "10.0.0.5"},
        {"another scheme without a port", "ftp://10.0.0.5/", "10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {"host decoded", "http://cam%2Dhall.local:81/", "cam-hall.local:81", "cam-hall.local:81",
            "cam-hall.local"},
        {"IPv6 host bracketed, not for the notification address", "http://[fe80::1]:8080/", "[fe80::1]:8080",
            "[fe80::1]:8080", "fe80::1"},
        {"IPv6 host of an rtsp URL", "rtsp://[fe80::1]:8554/", "[fe80::1]", "[fe80::1]:8554", "fe80::1"},
        {"no host: the URL without its login", "http://admin:pw@/x", "", "http:///x", ""},
        {"empty", "", "", "", ""},
    };
    for (const Case& c: cases)
    {
        const CameraAddress address(QUrl(c.url, QUrl::TolerantMode));
        EXPECT_EQ(address.cgiAddress(), c.cgi) << c.reason;
        EXPECT_EQ(address.logContext(), c.logContext) << c.reason;
        EXPECT_EQ(address.notificationHost(), c.notificationHost) << c.reason;
        EXPECT_EQ(address.hasHost(), !c.notificationHost.isEmpty()) << c.reason;
    }
}

// A caller that loses interest ends the sequence before the next step: the camera gets no
// query of the steps after it, and no step after it is reported.
TEST(CameraSetupTest, KeepGoingEndsTheSequenceBeforeTheNextStep)
{
    struct Case
    {
        const char* reason;
        int stepsAllowed; //< Steps reported before keepGoing answers false.
        std::vector<SetupStep> reported;
        std::size_t updates; //< Update queries the camera received.
    };
    const std::vector<Case> cases = {
        {"after the rules", 1, {SetupStep::readRules}, 0},
        {"after the first switch", 2, {SetupStep::readRules, SetupStep::switchNotification}, 1},
        {"before the port", 5,
            {SetupStep::readRules, SetupStep::switchNotification, SetupStep::switchNotification,
                SetupStep::requireEnabledRule, SetupStep::setHeartbeat},
            3},
        {"never", 100,
            {SetupStep::readRules, SetupStep::switchNotification, SetupStep::switchNotification,
                SetupStep::requireEnabledRule, SetupStep::setHeartbeat, SetupStep::readNotificationPort},
            3},
    };
    for (const Case& c: cases)
    {
        vca_sim::CameraConfig config;
        config.rules = {
            {0, "Door", "Front door", "md", true, false}, {1, "Hall", "Hall way", "vca", true, false}};
        vca_sim::SimulatedCamera camera(config);
        std::string error;
        ASSERT_TRUE(camera.start(&error)) << error;

        CameraSetup setup(
            CameraAddress(QUrl(QString::fromStdString("http://" + camera.httpHostPort()))), {}, {});
        std::vector<SetupStep> reported;
        setup.setListener([&reported](const SetupStepResult& result) { reported.push_back(result.step); });
        setup.setKeepGoing([&] { return static_cast<int>(reported.size()) < c.stepsAllowed; });
        EXPECT_EQ(setup.run(), c.stepsAllowed > 5) << c.reason;
        EXPECT_EQ(reported, c.reported) << c.reason;
        std::size_t updates = 0;
        for (const vca_sim::CgiRequest& request: camera.requests())
            updates += request.query.rfind("action=update", 0) == 0 ? 1 : 0;
        EXPECT_EQ(updates, c.updates) << c.reason;
    }
}

} // namespace
} // namespace vek::vca
