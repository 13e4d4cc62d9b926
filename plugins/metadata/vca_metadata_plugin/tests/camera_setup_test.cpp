// The camera-setup sequence against a simulated camera on loopback, and the camera address
// read from the host's URL.

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

} // namespace
} // namespace vek::vca
