#pragma once

// Preparing a VCA camera for its notification stream: the one sequence of CGI steps that both
// the plugin's start and the diagnosis tool run, and the cause of each step's failure.
//
//   read the rules (4 queries) -> switch on TCP notification per enabled rule (goes on when
//   one fails) -> require an enabled rule -> set the heartbeat | -> read the notification port
//
// The caller may do its own work between the heartbeat and the port (configure(), then
// readNotificationPort()); a re-configuration runs the whole sequence at once (run()).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <vek/vca/cgi_outcome.h>
#include <vek/vca/supported_rule.h>

namespace vek::vca {

class CameraController;

// A camera's address, parsed once from the URL the host gives.
class CameraAddress
{
public:
    CameraAddress() = default;
    explicit CameraAddress(const QUrl& cameraUrl);

    bool hasHost() const { return !m_notificationHost.isEmpty(); }
    // Host and port of the camera's CGI: the URL's port only when the URL is an http one (or
    // has no scheme): the port of an rtsp:// stream or https:// device service is not that of
    // the camera's plain-HTTP web server. An IPv6 host is bracketed.
    const QString& cgiAddress() const { return m_cgiAddress; }
    // "host:port" for the lines about the camera: the URL's port, else the usual one of its
    // scheme, else the host alone; a URL without a host as it is. Never its user or password.
    const std::string& logContext() const { return m_logContext; }
    // The host of the notification server: the URL's host, fully decoded, without brackets.
    const QString& notificationHost() const { return m_notificationHost; }

private:
    QString m_cgiAddress;
    std::string m_logContext;
    QString m_notificationHost;
};

enum class SetupStep
{
    readRules,
    switchNotification, //< One per enabled rule whose notification is off; not fatal.
    requireEnabledRule,
    setHeartbeat,
    readNotificationPort,
};

struct SetupStepResult
{
    SetupStep step = SetupStep::readRules;
    bool ok = false;
    int rule = -1; //< The rule of a notification switch.
    bool changed = false; //< The step changed a setting of the camera.
    // The query whose exchange decided the failure, with its outcome; empty when the camera
    // answered and the answer was of no use.
    QString failedQuery;
    CgiOutcome outcome;
    std::size_t rulesRead = 0; //< Named rules the camera reported (requireEnabledRule).
    std::chrono::milliseconds elapsed{0}; //< The step's exchanges together.
};

// "Cause: ..." for a failed step: why the camera's CGI gave no answer to use, or why its
// answer was of no use, naming the failed query, and what to check.
std::string setupFailureCause(const SetupStepResult& result, const CameraAddress& address);
// A short name of the step for diagnosis output ("analytics rules", "heartbeat", ...).
const char* setupStepName(SetupStep step);

class CameraSetup
{
public:
    using Listener = std::function<void(const SetupStepResult&)>;

    // `loginHistory` is what earlier exchanges with this camera learnt (may be null).
    CameraSetup(const CameraAddress& address, const QString& user, const QString& password,
        std::shared_ptr<LoginHistory> loginHistory = {});
    ~CameraSetup();
    CameraSetup(const CameraSetup&) = delete;
    CameraSetup& operator=(const CameraSetup&) = delete;

    // The bound of the wait for each answer's head (12 s unless set).
    void setReadTimeout(std::chrono::seconds timeout);
    // Called after every step, on the calling thread.
    void setListener(Listener listener) { m_listener = std::move(listener); }
    // Asked before every step after the first, on the calling thread: false ends the sequence
    // there as failed, with no step reported, for a caller that has lost interest in the camera.
    void setKeepGoing(std::function<bool()> keepGoing) { m_keepGoing = std::move(keepGoing); }

    // From reading the rules to setting the heartbeat; false at the first fatal failure.
    bool configure();
    bool readNotificationPort();
    // configure() and readNotificationPort(), with nothing between.
    bool run() { return configure() && readNotificationPort(); }

    // The camera's rule table as the steps left it.
    const std::map<int, SupportedRule>& rules() const;
    // 0 until readNotificationPort() succeeded.
    std::uint16_t notificationPort() const;

    // Refreshes which rules are enabled by one query (the device manifest's question); false
    // when the answer gave no rule, with the table as it was.
    bool readRulesState();
    bool hasEnabledRule() const;

private:
    void report(SetupStepResult& result, std::chrono::steady_clock::time_point started) const;
    bool stopped() const { return m_keepGoing && !m_keepGoing(); }

    std::unique_ptr<CameraController> m_controller;
    Listener m_listener;
    std::function<bool()> m_keepGoing;
};

} // namespace vek::vca
