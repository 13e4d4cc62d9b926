/*
 * Prepares a camera to send event notifications and words each failure so that a user can act on
 * it. configure reads the rules, switches on TCP notification where an enabled rule lacks it,
 * requires one rule with both flags, and sets the heartbeat; readNotificationPort is a step of its
 * own. Each step fills a SetupStepResult, copies the failed query out of the controller before the
 * next command clears it, and reports to the listener. setupFailureCause turns such a result into
 * text, with the camera's address taken from CameraAddress.
 */
#include <vek/vca/camera_setup.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <vek/mediaserver_plugins/metadata/vca/log_phrases.h>
#include <vek/vca/camera_controller.h>

namespace vek::vca {

namespace {

using Clock = std::chrono::steady_clock;
using FailedQuery = CameraController::FailedQuery;

// The parameter group a query names ("eventprofile.P*.name", "Event.Rule.health", ...).
QString groupOf(const QString& query)
{
    const QString key = QStringLiteral("group=");
    // Takes the text between "group=" and the next '&', or the end.
    // "action=update&group=Event.Rule.health&tcp=yes" gives "Event.Rule.health"; a query without a
    // group gives an empty string.
    const qsizetype start = query.indexOf(key);
    if (start < 0)
        return {};
    const qsizetype from = start + key.size();
    const qsizetype end = query.indexOf('&', from);
    return end < 0 ? query.mid(from) : query.mid(from, end - from);
}

// "the request for its rule names (eventprofile.P*.name)": what a query asked, for a cause.
std::string requestText(const QString& query)
{
    // The texts compared here must match the queries in camera_controller.cpp, case included: the
    // reads spell "Notification.Tcp" and the switch "Notification.tcp". A group that matches none
    // is called "a request".
    const QString group = groupOf(query);
    std::string what;
    if (group == QLatin1String("eventprofile.P*.name"))
        what = "the request for its rule names";
    else if (group == QLatin1String("eventprofile.P*.description"))
        what = "the request for its rule descriptions";
    else if (group == QLatin1String("eventprofile.P*.enable"))
        what = "the request for which rules are enabled";
    else if (group == QLatin1String("eventprofile.P*.Notification.Tcp.enable"))
        what = "the request for the rules' TCP notification state";
    else if (group.startsWith(QLatin1String("eventprofile.P"))
        && group.endsWith(QLatin1String(".Notification.tcp")))
        what = "the request to switch on TCP notification";
    else if (group == QLatin1String("Event.Rule.health"))
        what = "the request for the health heartbeat";
    else if (group == QLatin1String("Event.Notify.tcp.listenport"))
        what = "the request for its notification port";
    else
        what = "a request";
    return what + " (" + group.toStdString() + ")";
}

// Why an exchange gave no answer to use, and what to check.
std::string outcomeCause(const CgiOutcome& outcome, const CameraAddress& address, const std::string& request)
{
    const std::string camera = "the camera's CGI at http://" + address.cgiAddress().toStdString();
    // Each phrase has to read well with `request` put in the middle, and ends without a full stop,
    // which setupFailureCause adds.
    switch (outcome.failure)
    {
        // Not a failure; the plain sentence after the switch covers it.
        case CgiFailure::none: break;
        case CgiFailure::noAddress:
            return "the camera's URL gives no address a request can go to: check the camera's URL";
        // Names the bare host without port or brackets, since only the name matters for resolving.
        case CgiFailure::unresolved:
            return "the camera's host name " + address.notificationHost().toStdString()
                + " did not resolve: check the camera's address and the server's name service";
        case CgiFailure::unreachable:
            return camera
                + " cannot be reached (the connection was refused or failed): check the camera's address and "
                  "port, that it is on, and the network";
        case CgiFailure::timedOut:
            return camera + " did not answer " + request
                + " in time: check that the camera is on and not overloaded, and the network";
        case CgiFailure::notHttp:
            return camera + " gave no HTTP answer to " + request
                + ": check that the address and port are those of the camera's web server";
        case CgiFailure::status:
        {
            // 401, 403 and 404 each point to a different setting to check; any other status gets
            // the general hint.
            std::string cause = camera + " answered " + std::to_string(outcome.status) + " to " + request;
            if (outcome.status == 401)
                return cause + ": check the user name and password";
            if (outcome.status == 403)
                return cause + ": check that the user may read and change the camera's event settings";
            if (outcome.status == 404)
                return cause
                    + ": check that this is a VCA camera with the parameter CGI /nvc-cgi/admin/param.fcgi";
            return cause + ": check the camera's web server";
        }
        case CgiFailure::basicRefused:
            return camera + " asked for a Basic login to " + request
                + " after a Digest one, and the password was not sent: check that no other device answers "
                  "on the camera's address";
        case CgiFailure::bodyTooLarge:
            return camera + "'s answer to " + request
                + " was larger than 1 MiB: check the camera's rules and their texts";
        case CgiFailure::cutShort:
            return camera + "'s answer to " + request + " broke off before its end: check the network";
    }
    return camera + " answered " + request;
}

bool groupIs(const FailedQuery& failed, const char* group)
{
    return groupOf(failed.query) == QLatin1String(group);
}

// The first failed exchange of the last command whose group is one of `groups`.
const FailedQuery* firstFailure(
    const CameraController& controller, std::initializer_list<const char*> groups = {})
{
    // An empty `groups` accepts any failure. The pointer leads into the controller's own list and
    // is good only until its next command, so callers copy from it at once.
    for (const FailedQuery& failed: controller.failedQueries())
    {
        if (groups.size() == 0
            || std::any_of(groups.begin(), groups.end(), [&](const char* g) { return groupIs(failed, g); }))
            return &failed;
    }
    return nullptr;
}

void takeFailure(SetupStepResult& result, const FailedQuery* failed)
{
    // With no failure the query stays empty, which setupFailureCause reads as "the camera
    // answered, but not as needed".
    if (!failed)
        return;
    result.failedQuery = failed->query;
    result.outcome = failed->outcome;
}

} // namespace

// Derives three forms of one address. An rtsp URL with host cam and port 8554 gives "cam" for
// notifications and for the CGI, and "cam:8554" for the log; an http URL with port 8080 gives
// "cam:8080" for the CGI.
CameraAddress::CameraAddress(const QUrl& cameraUrl)
{
    const QString host = cameraUrl.host(QUrl::FullyDecoded);
    m_notificationHost = host;

    QString bracketed = host;
    // QUrl gives an IPv6 host without brackets, and a port added to "::1" could not be told from
    // the address; it becomes "[::1]". The notification host stays bare.
    if (bracketed.contains(':'))
        bracketed = '[' + bracketed + ']';
    const QString scheme = cameraUrl.scheme().toLower();
    // The port of an rtsp or https URL belongs to another service, while CGI requests go over
    // plain http, so it is left out and the default port applies.
    const bool portIsTheWebServers = scheme.isEmpty() || scheme == QLatin1String("http");
    m_cgiAddress = portIsTheWebServers && cameraUrl.port() > 0
        ? bracketed + ':' + QString::number(cameraUrl.port())
        : bracketed;

    QString encodedHost = cameraUrl.host(QUrl::FullyEncoded);
    // Without a host the whole URL is the only thing to log, so the user name and password are
    // removed first.
    if (encodedHost.isEmpty())
    {
        m_logContext = cameraUrl.toString(QUrl::RemoveUserInfo).toStdString();
        return;
    }
    if (encodedHost.contains(':'))
        encodedHost = '[' + encodedHost + ']';
    // The log shows a port even when the URL leaves it to the scheme: http without a port gives
    // ":80". For an unknown scheme -1 remains, and the host stands alone.
    const int usualPort = scheme == QLatin1String("http") ? 80
        : scheme == QLatin1String("https")                ? 443
        : scheme == QLatin1String("rtsp")                 ? 554
                                                          : -1;
    const int port = cameraUrl.port(usualPort);
    m_logContext = (port > 0 ? encodedHost + ':' + QString::number(port) : encodedHost).toStdString();
}

const char* setupStepName(SetupStep step)
{
    switch (step)
    {
        case SetupStep::readRules: return "analytics rules";
        case SetupStep::switchNotification: return "notification switch";
        case SetupStep::requireEnabledRule: return "enabled rules";
        case SetupStep::setHeartbeat: return "heartbeat";
        case SetupStep::readNotificationPort: return "notification port";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

std::string setupFailureCause(const SetupStepResult& result, const CameraAddress& address)
{
    std::string cause;
    // A failed query means that an exchange broke down, and its outcome explains it. Otherwise the
    // camera answered and the step itself tells what was lacking.
    if (!result.failedQuery.isEmpty())
    {
        cause = outcomeCause(result.outcome, address, requestText(result.failedQuery));
        // This step sends no query of its own: the failure comes from the earlier reading of the
        // rules, and the added words make that clear.
        if (result.step == SetupStep::requireEnabledRule)
            cause = "which rules are enabled could not be read: " + cause;
    }
    else
    {
        switch (result.step)
        {
            case SetupStep::readRules:
                cause = "the camera answered but reports no named analytics rule (eventprofile): define one "
                        "on the camera";
                break;
            case SetupStep::switchNotification:
                cause =
                    "the camera did not confirm the switch: check that the user may change event settings";
                break;
            case SetupStep::requireEnabledRule:
                // Zero rules is possible here because the rule read succeeds with an empty table
                // when the camera says the group does not exist.
                cause = result.rulesRead == 0
                    ? "the camera has no analytics rule (eventprofile): define and enable one on the camera"
                    : "none of the camera's " + std::to_string(result.rulesRead)
                        + " analytics rules is enabled: enable at least one on the camera";
                break;
            case SetupStep::setHeartbeat:
                cause =
                    "the camera did not confirm the heartbeat (Event.Rule.health): check that the user may "
                    "change event settings and that the firmware has TCP notification";
                break;
            case SetupStep::readNotificationPort:
                cause = "the camera does not report Event.Notify.tcp.listenport as a number from 1 to 65535: "
                        "check its TCP notification settings";
                break;
        }
    }
    return vek::mediaserver_plugins::metadata::vca::log_phrases::kCause + cause + ".";
}

CameraSetup::CameraSetup(const CameraAddress& address, const QString& user, const QString& password,
    std::shared_ptr<LoginHistory> loginHistory):
    m_controller(std::make_unique<CameraController>(address.cgiAddress(), user, password))
{
    // With a null history the controller keeps the one it was made with.
    m_controller->setLoginHistory(std::move(loginHistory));
}

CameraSetup::~CameraSetup() = default;

void CameraSetup::setReadTimeout(std::chrono::seconds timeout)
{
    m_controller->setReadTimeout(timeout);
}

void CameraSetup::report(SetupStepResult& result, Clock::time_point started) const
{
    // The time is taken before the listener runs, so its own work is not counted. The listener is
    // called on the same thread and delays the next step until it returns.
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (m_listener)
        m_listener(result);
}

// Ends at the first failure of the rule read, the enabled-rule check or the heartbeat; a failed
// switch alone does not end it. A stop also gives false, but without a report for the step that
// was not begun.
bool CameraSetup::configure()
{
    CameraController& controller = *m_controller;
    {
        SetupStepResult result;
        result.step = SetupStep::readRules;
        const Clock::time_point started = Clock::now();
        // Can be false although the names query was answered, when no rule had a name. No failure
        // is then found below and the result keeps an empty query.
        result.ok = controller.readSupportedRules2();
        // Without names there are no rules; the other three queries may fail and leave defaults.
        if (!result.ok)
            takeFailure(result, firstFailure(controller, {"eventprofile.P*.name"}));
        report(result, started);
        if (!result.ok)
            return false;
    }
    // Why a rule may be missing its enabled or notification flag: those queries failed.
    const std::vector<FailedQuery> ruleQueryFailures = controller.failedQueries();

    // The switch changes entries of the table, so walk a copy of the numbers to switch.
    std::vector<int> rulesToSwitchOn;
    for (const auto& [number, rule]: controller.supportedRules())
    {
        // With rule 1 enabled and notifying, rule 2 enabled only and rule 3 disabled, just rule 2
        // is switched. Disabled rules are left as the camera has them.
        if (rule.enabled && !rule.tcpNotificationEnabled)
            rulesToSwitchOn.push_back(number);
    }
    for (const int number: rulesToSwitchOn)
    {
        // Asked before each switch, as each one may block for a whole exchange. Rules switched so
        // far stay switched.
        if (stopped())
            return false;
        SetupStepResult result;
        result.step = SetupStep::switchNotification;
        result.rule = number;
        const Clock::time_point started = Clock::now();
        result.ok = controller.setTcpServerEnabled(number, true);
        // Set only when the camera confirmed, even though the controller's table already counts
        // the rule as notifying.
        result.changed = result.ok;
        // Each switch is a single query, so any failure listed belongs to it. None is listed when
        // the camera answered without confirming.
        if (!result.ok)
            takeFailure(result, firstFailure(controller));
        report(result, started);
    }

    {
        SetupStepResult result;
        result.step = SetupStep::requireEnabledRule;
        // Read again after the switches, because they changed the entries that the check looks at.
        const auto& rules = controller.supportedRules();
        // A switched rule counts whatever the camera answered: the table records the request.
        result.ok = std::any_of(rules.begin(), rules.end(),
            [](const auto& entry) { return entry.second.enabled && entry.second.tcpNotificationEnabled; });
        if (!result.ok)
        {
            // Lets the cause tell "no rules at all" from "rules, but none enabled".
            result.rulesRead = rules.size();
            // Walks the copy made after the rule read: the controller's list was cleared by every
            // switch since. The first match is taken, so a failed query for the enabled flags goes
            // before one for the TCP flags.
            for (const FailedQuery& failed: ruleQueryFailures)
            {
                if (groupIs(failed, "eventprofile.P*.enable")
                    || groupIs(failed, "eventprofile.P*.Notification.Tcp.enable"))
                {
                    takeFailure(result, &failed);
                    break;
                }
            }
        }
        // Nothing was sent in this step, so its elapsed time is practically zero.
        report(result, Clock::now());
        if (!result.ok)
            return false;
    }

    if (stopped())
        return false;
    SetupStepResult result;
    result.step = SetupStep::setHeartbeat;
    const Clock::time_point started = Clock::now();
    // The controller refuses intervals outside 1 to 300 seconds without sending, so
    // kHeartbeatInterval has to stay within that range.
    result.ok = controller.setHeartbeat(Heartbeat{kHeartbeatInterval, true});
    result.changed = result.ok;
    if (!result.ok)
        takeFailure(result, firstFailure(controller));
    report(result, started);
    // The heartbeat is the last step, so its result decides the whole setup.
    return result.ok;
}

bool CameraSetup::readNotificationPort()
{
    // A stop gives false without a report, as in configure.
    if (stopped())
        return false;
    SetupStepResult result;
    result.step = SetupStep::readNotificationPort;
    const Clock::time_point started = Clock::now();
    // On failure notificationPort keeps its former value, so callers must go by the result.
    result.ok = m_controller->readTcpServerPort();
    if (!result.ok)
        takeFailure(result, firstFailure(*m_controller));
    report(result, started);
    return result.ok;
}

// Refers to the live table, which configure and readRulesState change; do not hold iterators into
// it across those calls.
const std::map<int, SupportedRule>& CameraSetup::rules() const
{
    return m_controller->supportedRules();
}

// 0 until readNotificationPort has succeeded once.
std::uint16_t CameraSetup::notificationPort() const
{
    return m_controller->tcpServerPort();
}

// Refreshes the enabled flags and keeps the other fields of known rules, but rules the camera no
// longer lists disappear. The listener is not told.
bool CameraSetup::readRulesState()
{
    return m_controller->readSupportedRulesState();
}

// Looks at the enabled flag alone, unlike the check in configure, which also wants TCP
// notification. It sends nothing, so the answer is as old as the last read.
bool CameraSetup::hasEnabledRule() const
{
    const auto& rules = m_controller->supportedRules();
    return std::any_of(rules.begin(), rules.end(), [](const auto& entry) { return entry.second.enabled; });
}

} // namespace vek::vca
