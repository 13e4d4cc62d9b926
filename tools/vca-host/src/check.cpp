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

#include <vek/vca/camera_controller.h>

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
    const QString host = url.host(QUrl::FullyDecoded);
    if (!url.isValid() || host.isEmpty())
    {
        steps.fail("camera URL", "\"" + options.url + "\" has no host; give e.g. http://192.168.1.20");
        return 1;
    }
    const QString address = vek::vca::cgiAddress(url);
    const std::string where = "http://" + address.toStdString();
    steps.pass("camera URL", where);

    // The first request tells apart an unreachable camera, refused credentials and a server
    // that is not a VCA camera's parameter CGI.
    vek::vca::CameraController controller(
        address, QString::fromStdString(options.user), QString::fromStdString(options.password));
    controller.readSupportedRulesNames();
    const vek::vca::CgiOutcome first = controller.lastCgiOutcome();
    if (first.failure == vek::vca::CgiFailure::basicRefused)
    {
        steps.fail("parameter CGI",
            "authentication refused (status 401): the camera asked for a Basic login after a Digest one, "
            "and the password was not sent; check that no other device answers on "
                + where);
        return 1;
    }
    if (first.status == 0)
    {
        steps.fail("parameter CGI",
            "no answer from " + where + " within " + seconds(vek::vca::CameraController::kDefaultReadTimeout)
                + ": the camera is unreachable "
                  "or timed out; check the address and port, that the camera is on, and the network");
        return 1;
    }
    if (first.status == 401)
    {
        steps.fail("parameter CGI",
            "authentication refused (status 401): check --user and the password "
            "(VCA_PASSWORD or --password-file)");
        return 1;
    }
    if (first.status != 200)
    {
        steps.fail("parameter CGI",
            "the camera answered status " + std::to_string(first.status)
                + ": is this a VCA camera with the parameter CGI /nvc-cgi/admin/param.fcgi?");
        return 1;
    }
    steps.pass("parameter CGI", "status 200");

    if (!controller.readSupportedRules2() || controller.supportedRules().empty())
    {
        steps.fail("analytics rules",
            "no rules: the camera reports no named analytics rule "
            "(eventprofile); define one on the camera");
        return 1;
    }
    std::string ruleList;
    for (const auto& [number, rule]: controller.supportedRules())
    {
        ruleList += (ruleList.empty() ? "" : ", ") + std::to_string(number) + " \"" + rule.name.toStdString()
            + "\"" + (rule.enabled ? " enabled" : " disabled");
    }
    steps.pass("analytics rules", ruleList);

    bool anyEnabled = false;
    for (const auto& [number, rule]: controller.supportedRules())
        anyEnabled = anyEnabled || rule.enabled;
    if (!anyEnabled)
    {
        steps.fail("enabled rules", "no enabled rule: enable at least one analytics rule on the camera");
        return 1;
    }
    steps.pass("enabled rules", "");

    // Copy first: switching a rule changes the table being walked.
    const auto rules = controller.supportedRules();
    for (const auto& [number, rule]: rules)
    {
        if (!rule.enabled)
            continue;
        const std::string step = "notification switch of rule " + std::to_string(number);
        if (rule.tcpNotificationEnabled)
            steps.pass(step, "already on");
        else if (controller.setTcpServerEnabled(number, true))
            steps.pass(step, "switched on");
        else
            steps.fail(step,
                "the camera refused to switch on TCP notification: check that the user "
                "may change event settings");
    }

    if (controller.setHeartbeat(vek::vca::Heartbeat{vek::vca::kHeartbeatInterval, true}))
        steps.pass("heartbeat", "every " + seconds(vek::vca::kHeartbeatInterval));
    else
        steps.fail("heartbeat",
            "the camera refused the health heartbeat (Event.Rule.health): check that "
            "the user may change event settings and that the firmware has TCP notification");

    if (!controller.readTcpServerPort())
    {
        steps.fail("notification port",
            "port missing or out of range: the camera does not report "
            "Event.Notify.tcp.listenport as a number from 1 to 65535");
        return 1;
    }
    const std::uint16_t port = controller.tcpServerPort();
    steps.pass("notification port", std::to_string(port));

    std::string error;
    if (acceptsConnections(host.toStdString(), port, &error))
        steps.pass("notification connection",
            host.toStdString() + ":" + std::to_string(port) + " accepts connections");
    else
        steps.fail("notification connection",
            "notification port " + std::to_string(port) + " on " + host.toStdString()
                + " does not accept connections (" + error
                + "): check the camera's "
                  "TCP notification server and any firewall in between");

    return steps.failed() ? 1 : 0;
}

} // namespace vca_host
