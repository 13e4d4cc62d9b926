#include "check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <QtCore/QUrl>

#include <vek/vca/camera_setup.h>

namespace vca_host {

namespace {

constexpr int kConnectTimeoutMs = 5000;

class Steps
{
public:
    explicit Steps(const Output& output):
        m_output(output)
    {
    }

    void pass(const std::string& step, const std::string& detail)
    {
        print(step + ": ok" + (detail.empty() ? "" : " (" + detail + ")"));
    }
    void fail(const std::string& step, const std::string& cause)
    {
        m_failed = true;
        print(step + ": FAILED: " + cause);
    }
    bool failed() const { return m_failed; }

private:
    void print(const std::string& line)
    {
        if (m_output.json())
            std::printf("{\"kind\":\"check\",\"line\":%s}\n", jsonString(line).c_str());
        else
            std::printf("check: %s\n", line.c_str());
        std::fflush(stdout);
    }

    const Output& m_output;
    bool m_failed = false;
};

// True when a TCP connection to host:port is accepted within the time-out.
bool acceptsConnections(const std::string& host, std::uint16_t port, std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    if (const int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses); result != 0)
    {
        *error = std::string("cannot resolve ") + host + ": " + gai_strerror(result);
        return false;
    }
    bool connected = false;
    *error = "no address";
    for (addrinfo* address = addresses; address && !connected; address = address->ai_next)
    {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        int result = connect(fd, address->ai_addr, address->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS)
        {
            pollfd entry{fd, POLLOUT, 0};
            result = poll(&entry, 1, kConnectTimeoutMs);
            if (result == 1)
            {
                int socketError = 0;
                socklen_t length = sizeof(socketError);
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length);
                result = socketError == 0 ? 0 : -1;
                errno = socketError;
            }
            else
            {
                result = -1;
                errno = ETIMEDOUT;
            }
        }
        if (result == 0)
            connected = true;
        else
            *error = std::strerror(errno);
        close(fd);
    }
    freeaddrinfo(addresses);
    return connected;
}

std::string seconds(std::chrono::seconds duration)
{
    return std::to_string(duration.count()) + " s";
}

} // namespace

int runCheck(const Options& options, const Output& output)
{
    Steps steps(output);
    const QUrl url(QString::fromStdString(options.url), QUrl::TolerantMode);
    const vek::vca::CameraAddress address(url);
    if (!url.isValid() || !address.hasHost())
    {
        steps.fail("camera URL", "\"" + options.url + "\" has no host; give e.g. http://192.168.1.20");
        return 1;
    }
    const std::string host = address.notificationHost().toStdString();
    steps.pass("camera URL", "http://" + address.cgiAddress().toStdString());

    // The plugin's own sequence, step by step.
    vek::vca::CameraSetup setup(
        address, QString::fromStdString(options.user), QString::fromStdString(options.password));
    setup.setListener(
        [&](const vek::vca::SetupStepResult& result)
        {
            using vek::vca::SetupStep;
            std::string step = vek::vca::setupStepName(result.step);
            if (result.step == SetupStep::switchNotification)
                step += " of rule " + std::to_string(result.rule);
            if (!result.ok)
            {
                std::string cause = vek::vca::setupFailureCause(result, address);
                cause.erase(0, std::string("Cause: ").size());
                steps.fail(step, cause);
                return;
            }
            std::string detail;
            switch (result.step)
            {
                case SetupStep::readRules:
                    for (const auto& [number, rule]: setup.rules())
                    {
                        detail += (detail.empty() ? "" : ", ") + std::to_string(number) + " \""
                            + rule.name.toStdString() + "\"" + (rule.enabled ? " enabled" : " disabled");
                    }
                    break;
                case SetupStep::switchNotification: detail = "switched on"; break;
                case SetupStep::requireEnabledRule: break;
                case SetupStep::setHeartbeat:
                    detail = "every " + seconds(vek::vca::kHeartbeatInterval);
                    break;
                case SetupStep::readNotificationPort:
                    detail = std::to_string(setup.notificationPort());
                    break;
            }
            steps.pass(step, detail);
        });
    if (!setup.run())
        return 1;
    const std::uint16_t port = setup.notificationPort();

    std::string error;
    if (acceptsConnections(host, port, &error))
        steps.pass("notification connection", host + ":" + std::to_string(port) + " accepts connections");
    else
        steps.fail("notification connection",
            "notification port " + std::to_string(port) + " on " + host + " does not accept connections ("
                + error
                + "): check the camera's "
                  "TCP notification server and any firewall in between");

    return steps.failed() ? 1 : 0;
}

} // namespace vca_host
