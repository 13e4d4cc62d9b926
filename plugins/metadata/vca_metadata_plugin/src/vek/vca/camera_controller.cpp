/*
 * Runs the commands of a camera's parameter CGI over HTTP and turns the text answers into a rule
 * table, a port number or a plain success flag. A command first clears the shared failure list,
 * then passes each query through send to exchange, which picks the login scheme, does the GET and
 * sorts the result into a body or a failure. Only a completed exchange carries a body. The HTTP
 * client, login history and failure list sit in one object shared by all copies of a controller,
 * while the rule table and port belong to each copy.
 */
#include <vek/vca/camera_controller.h>

#include <vek/vca/cgi_answers.h>

#include <cstdint>
#include <limits>
#include <utility>

#include <QtCore/QUrl>

#include <vek/network/socket_globals.h>
#include <vek_http/http_client.h>

namespace vek::vca {

namespace {

// Far above any real parameter list; keeps a broken or hostile camera from filling the
// server's memory.
constexpr qsizetype kMaxBodySize = 1024 * 1024;

constexpr std::uint32_t kDefaultResponseReadTimeoutMs =
    static_cast<std::uint32_t>(std::chrono::milliseconds(CameraController::kDefaultReadTimeout).count());
// Bounds the reading of the body, apart from the wait for the head; setReadTimeout changes only
// the latter.
constexpr std::uint32_t kMessageBodyReadTimeoutMs = 5000;

// Scheme sets are bit masks, so the single schemes are cast once here for the & tests and the
// setAuthSchemes call in exchange.
constexpr auto kBasic = static_cast<vek_http::AuthSchemes>(vek_http::AuthScheme::basic);
constexpr auto kDigest = static_cast<vek_http::AuthSchemes>(vek_http::AuthScheme::digest);

// Heap-backed rather than QStringLiteral, so that a copy outliving an unloaded plugin does not
// point into its unmapped read-only data.
const QString kReadRulesQuery =
    QLatin1String("action=list&group=eventprofile.P*.name,eventprofile.P*.description,"
                  "eventprofile.P*.enable,eventprofile.P*.Notification.Tcp.enable");
// One field per query, so that a camera failing on one field can still give the others.
// readSupportedRules2 sends all four; the refresh methods send the names, state or TCP query
// alone.
const QString kReadNamesQuery = QLatin1String("action=list&group=eventprofile.P*.name");
const QString kReadDescriptionsQuery = QLatin1String("action=list&group=eventprofile.P*.description");
const QString kReadStateQuery = QLatin1String("action=list&group=eventprofile.P*.enable");
const QString kReadTcpNotificationStateQuery =
    QLatin1String("action=list&group=eventprofile.P*.Notification.Tcp.enable");
// Rule 3 switched on gives "group=eventprofile.P3.Notification.tcp&enable=yes". The spelling
// matters beyond this file: camera_setup.cpp compares the group text, case included, to describe a
// failed request.
const QString kSetTcpServerEnabledQuery =
    QLatin1String("action=update&group=eventprofile.P%1.Notification.tcp&enable=%2");
const QString kReadTcpServerEnabledQuery =
    QLatin1String("action=list&group=eventprofile.P%1.Notification.tcp.enable");
const QString kReadTcpServerPortQuery = QLatin1String("action=list&group=Event.Notify.tcp.listenport");
const QString kSetHeartbeatQuery =
    QLatin1String("action=update&group=Event.Rule.health&tcp=yes&enable=%1&interval=%2");

const QString kYes = QLatin1String("yes");
const QString kNo = QLatin1String("no");

const QString& switchWord(bool on)
{
    return on ? kYes : kNo;
}

// An exact match: "YES", an empty value or one with a trailing space reads as off.
bool isOn(const QByteArray& value)
{
    return value == "yes";
}

// Only the start is compared, so text after the code does not matter. The empty body of a failed
// exchange is no acknowledgement.
bool isAcknowledgement(const QByteArray& body)
{
    return body.startsWith("#200");
}

// The fresh table with every known rule's fields taken from the current table, except the
// one field that `keepFresh` copies back from the fresh entry.
template<typename KeepFresh>
std::map<int, SupportedRule> mergeRefreshedField(
    const std::map<int, SupportedRule>& current, std::map<int, SupportedRule> fresh, KeepFresh keepFresh)
{
    // The fresh answer decides which rules exist. With rules 1 and 2 known and 2 and 3 read, rule
    // 1 is dropped, 2 keeps its old fields but for the refreshed one, and 3 holds just what this
    // answer gave.
    for (auto& [number, rule]: fresh)
    {
        const auto known = current.find(number);
        if (known == current.end())
            continue;
        SupportedRule merged = known->second;
        // Has to run before `rule` is overwritten, because it takes the refreshed field from
        // there.
        keepFresh(merged, rule);
        rule = std::move(merged);
    }
    return fresh;
}

// Why doGet gave no answer.
CgiFailure failureOf(vek_http::TransferError error)
{
    // An error with no kind of its own, and a missing response without any transfer error, both
    // end as notHttp.
    switch (error)
    {
        case vek_http::TransferError::invalidUrl: return CgiFailure::noAddress;
        case vek_http::TransferError::unresolved: return CgiFailure::unresolved;
        case vek_http::TransferError::unreachable: return CgiFailure::unreachable;
        case vek_http::TransferError::timedOut: return CgiFailure::timedOut;
        case vek_http::TransferError::none:
        case vek_http::TransferError::broken: break;
    }
    return CgiFailure::notHttp;
}

// The result stays not completed with an empty body, so a partly read answer never reaches a
// parser.
CameraController::CgiResult failed(CgiFailure failure, int status = 0)
{
    CameraController::CgiResult result;
    result.outcome = {failure, status};
    return result;
}

} // namespace

LoginHistory::LoginHistory(std::function<void()> onBasicRefused):
    m_onBasicRefused(std::move(onBasicRefused))
{
}

void LoginHistory::noteBasicRefused() const
{
    // Calling an empty std::function would throw, so a history without a callback just does
    // nothing here.
    if (m_onBasicRefused)
        m_onBasicRefused();
}

// What copies of a controller share.
class CameraControllerImpl
{
public:
    static const QString kProtocol;
    static const QString kPath;

    CameraControllerImpl()
    {
        httpClient.setResponseReadTimeoutMs(kDefaultResponseReadTimeoutMs);
        httpClient.setMessageBodyReadTimeoutMs(kMessageBodyReadTimeoutMs);
    }

    // Joined as plain text with the query appended later, so `ip` may carry a port, as in
    // "camera:8080". An IPv6 address must come with its brackets, as CameraAddress supplies it.
    void setIp(const QString& ip) { baseUrl = kProtocol + ip + kPath; }
    CameraController::CgiResult exchange(const QString& query);

    // First member: the network library is set up before the client and torn down after it.
    struct NetworkInitGuard
    {
        NetworkInitGuard() { vek::network::SocketGlobals::init(0, {}); }
        ~NetworkInitGuard() { vek::network::SocketGlobals::deinit(); }
        // A copy would call deinit once more than init was called.
        NetworkInitGuard(const NetworkInitGuard&) = delete;
        NetworkInitGuard& operator=(const NetworkInitGuard&) = delete;
    };

    NetworkInitGuard networkInitGuard;
    vek_http::HttpClient httpClient;
    QString baseUrl;
    // Never null: setLoginHistory ignores a null pointer, and exchange dereferences this without a
    // check.
    std::shared_ptr<LoginHistory> loginHistory = std::make_shared<LoginHistory>();
    // Of the last exchange, whether it completed or not; the list below holds failed ones only.
    CgiOutcome lastOutcome;
    std::vector<CameraController::FailedQuery> commandFailures; //< Of the last command.
};

const QString CameraControllerImpl::kProtocol = QLatin1String("http://");
const QString CameraControllerImpl::kPath = QLatin1String("/nvc-cgi/admin/param.fcgi?");

// The base URL stays empty until setIp is called.
CameraController::CameraController():
    m_impl(std::make_shared<CameraControllerImpl>())
{
}

CameraController::CameraController(const QString& ip):
    m_ip(ip),
    m_impl(std::make_shared<CameraControllerImpl>())
{
    m_impl->setIp(m_ip);
}

CameraController::CameraController(const QString& ip, const QString& user, const QString& password):
    m_ip(ip),
    m_user(user),
    m_password(password),
    m_impl(std::make_shared<CameraControllerImpl>())
{
    m_impl->setIp(m_ip);
    m_impl->httpClient.setUserName(m_user);
    m_impl->httpClient.setUserPassword(m_password);
}

CameraController::~CameraController() = default;

// Every copy sends to the new address from now on, since the URL is shared, but ip() of the other
// copies keeps returning their old text.
void CameraController::setIp(const QString& ip)
{
    m_ip = ip;
    m_impl->setIp(m_ip);
}

void CameraController::setUserPassword(const QString& user, const QString& password)
{
    m_user = user;
    m_password = password;
    m_impl->httpClient.setUserName(m_user);
    m_impl->httpClient.setUserPassword(m_password);
}

void CameraController::setReadTimeout(std::chrono::seconds timeout)
{
    // Clamped in seconds, so that the conversion to milliseconds cannot overflow.
    constexpr auto kMaxSeconds = std::numeric_limits<std::uint32_t>::max() / 1000;
    std::uint32_t milliseconds = 0;
    // kMaxSeconds is 4294967, which still fits as 4294967000 ms; anything longer becomes the
    // largest 32-bit value. A zero or negative time is passed on as 0.
    if (timeout.count() > static_cast<std::chrono::seconds::rep>(kMaxSeconds))
        milliseconds = std::numeric_limits<std::uint32_t>::max();
    else if (timeout.count() > 0)
        milliseconds = static_cast<std::uint32_t>(timeout.count()) * 1000;
    m_impl->httpClient.setResponseReadTimeoutMs(milliseconds);
}

void CameraController::setLoginHistory(std::shared_ptr<LoginHistory> history)
{
    // A null history is ignored and the present one stays in use.
    if (history)
        m_impl->loginHistory = std::move(history);
}

CameraController::CgiResult CameraControllerImpl::exchange(const QString& query)
{
    // Once the camera has asked for Digest, a Basic challenge is no longer answered.
    LoginHistory& login = *loginHistory;
    // Taken before the request, so that the answer is judged by the schemes this request was
    // allowed to use. A Digest challenge seen now takes effect from the next exchange.
    const bool digestOnly = login.digestSeen();
    httpClient.setAuthSchemes(digestOnly ? kDigest : vek_http::kAnyAuthScheme);
    const bool answered = httpClient.doGet(QUrl(baseUrl + query, QUrl::TolerantMode));
    // Noted before any return, so a Digest challenge is remembered even when the exchange then
    // fails.
    const vek_http::AuthSchemes offered = httpClient.offeredAuthSchemes();
    if (offered & kDigest)
        login.noteDigest();
    const vek_http::Response* response = httpClient.response();
    if (!answered || !response)
        return failed(failureOf(httpClient.transferError()));
    if (response->statusCode != 200)
    {
        // Holds only when the camera now offers Basic without Digest. If a 401 offers both, Digest
        // was possible, and it is reported as an ordinary status failure.
        if (digestOnly && response->statusCode == 401 && (offered & kBasic) && !(offered & kDigest))
        {
            login.noteBasicRefused();
            return failed(CgiFailure::basicRefused, response->statusCode);
        }
        return failed(CgiFailure::status, response->statusCode);
    }

    CameraController::CgiResult result;
    // The size is checked after each piece is added, so a body may pass the limit by one piece
    // before it is dropped. Exactly 1048576 bytes is still accepted.
    while (!httpClient.eof())
    {
        result.body.append(httpClient.fetchMessageBodyBuffer());
        if (result.body.size() > kMaxBodySize)
            return failed(CgiFailure::bodyTooLarge, 200);
    }
    // A body cut short by a stall or a closed connection is not the camera's answer.
    if (!httpClient.bodyComplete())
    {
        // The head was a good 200, so that status is kept while the failure tells a stall from a
        // closed connection.
        const bool stalled = httpClient.transferError() == vek_http::TransferError::timedOut;
        return failed(stalled ? CgiFailure::timedOut : CgiFailure::cutShort, 200);
    }
    // The one place that marks a result completed, after the status, the size and the end of the
    // body have all been checked.
    result.completed = true;
    result.outcome.status = 200;
    return result;
}

CameraController::CgiResult CameraController::sendCgiRequest(const QString& query) const
{
    beginCommand();
    return send(query);
}

// Leaves earlier failures in the list, so that a command of several queries gathers them in order.
// It can be const because it changes only the shared object.
CameraController::CgiResult CameraController::send(const QString& query) const
{
    CgiResult result = m_impl->exchange(query);
    m_impl->lastOutcome = result.outcome;
    if (!result.completed)
        m_impl->commandFailures.push_back({query, result.outcome});
    return result;
}

// Each command calls this before anything else; otherwise failedQueries would still show the
// failures of the command before.
void CameraController::beginCommand() const
{
    m_impl->commandFailures.clear();
}

// Refers to the shared list, which the next command of any copy clears. A caller that needs it
// longer must copy it, as CameraSetup::configure does.
const std::vector<CameraController::FailedQuery>& CameraController::failedQueries() const
{
    return m_impl->commandFailures;
}

CgiOutcome CameraController::lastCgiOutcome() const
{
    // The first failure is the one that decided: later queries of a group may still answer.
    if (!m_impl->commandFailures.empty())
        return m_impl->commandFailures.front().outcome;
    // With no failure listed this is normally status 200. A command that sent nothing leaves the
    // outcome of an earlier exchange here.
    return m_impl->lastOutcome;
}

// Asks for all four fields in one query. When it returns false, the old table is untouched.
bool CameraController::readSupportedRules()
{
    beginCommand();
    const CgiResult result = send(kReadRulesQuery);
    if (!result.completed || result.body.isEmpty())
        return false;
    // The camera answered that it has no such group: a success with no rules, unlike an empty
    // body, which is a failure.
    if (isGroupNotFoundAnswer(result.body))
    {
        m_supportedRules.clear();
        return true;
    }

    std::map<int, SupportedRule> rules = parseSupportedRules(splitCgiResponseLines(result.body));
    removeUnnamedRules(rules);
    // An answer without a single named rule counts as a failed read, so the present table is kept.
    if (rules.empty())
        return false;
    m_supportedRules = std::move(rules);
    return true;
}

// Reads the same table by four queries and tolerates the loss of some. If only the descriptions
// time out, the rules come without them; if the names fail, removeUnnamedRules leaves nothing and
// the result is false.
bool CameraController::readSupportedRules2()
{
    beginCommand();
    QList<QByteArray> lines;
    for (const QString* query:
        {&kReadNamesQuery, &kReadDescriptionsQuery, &kReadStateQuery, &kReadTcpNotificationStateQuery})
    {
        const CgiResult result = send(*query);
        if (!result.completed || result.body.isEmpty())
            continue;
        // One such answer settles the matter: lines already gathered are dropped and the remaining
        // queries are not sent.
        if (isGroupNotFoundAnswer(result.body))
        {
            m_supportedRules.clear();
            return true;
        }
        lines.append(splitCgiResponseLines(result.body));
    }

    // The lines of all answers are parsed together, so that the name of a rule and its flags meet
    // in one entry before unnamed rules are removed.
    std::map<int, SupportedRule> rules = parseSupportedRules(lines);
    removeUnnamedRules(rules);
    if (rules.empty())
        return false;
    m_supportedRules = std::move(rules);
    return true;
}

bool CameraController::readRules(const QString& query, std::map<int, SupportedRule>& rules)
{
    beginCommand();
    const CgiResult result = send(query);
    if (!result.completed || result.body.isEmpty())
        return false;
    if (isGroupNotFoundAnswer(result.body))
    {
        m_supportedRules.clear();
        // `rules` is left as passed in. The refresh methods pass an empty map, so their merge then
        // yields an empty table as well.
        return true;
    }
    rules = parseSupportedRules(splitCgiResponseLines(result.body));
    // Unnamed rules are kept here, because an answer about state alone carries no names.
    return !rules.empty();
}

bool CameraController::readSupportedRulesNames()
{
    std::map<int, SupportedRule> fresh;
    if (!readRules(kReadNamesQuery, fresh))
        return false;
    // The merge builds its whole result before the assignment, so reading the old table while
    // replacing it is fine.
    m_supportedRules = mergeRefreshedField(m_supportedRules, std::move(fresh),
        [](SupportedRule& merged, SupportedRule& read) { merged.name = std::move(read.name); });
    return true;
}

bool CameraController::readSupportedRulesState()
{
    std::map<int, SupportedRule> fresh;
    if (!readRules(kReadStateQuery, fresh))
        return false;
    // A rule first seen in this answer gets no name here, since only the enabled flag was asked
    // for.
    m_supportedRules = mergeRefreshedField(m_supportedRules, std::move(fresh),
        [](SupportedRule& merged, const SupportedRule& read) { merged.enabled = read.enabled; });
    return true;
}

bool CameraController::readSupportedRulesTcpNotificationState()
{
    std::map<int, SupportedRule> fresh;
    if (!readRules(kReadTcpNotificationStateQuery, fresh))
        return false;
    m_supportedRules = mergeRefreshedField(m_supportedRules, std::move(fresh),
        [](SupportedRule& merged, const SupportedRule& read)
        { merged.tcpNotificationEnabled = read.tcpNotificationEnabled; });
    return true;
}

bool CameraController::setTcpServerEnabled(int rule, bool enable)
{
    beginCommand();
    // Both places are filled by one arg call, so %2 cannot be mistaken for part of the first
    // replacement.
    const CgiResult result = send(kSetTcpServerEnabledQuery.arg(QString::number(rule), switchWord(enable)));
    // Recorded whatever the camera answered: the caller counts a requested switch as on.
    m_supportedRules[rule].tcpNotificationEnabled = enable;
    return isAcknowledgement(result.body);
}

// The result tells whether the state was read, not whether it is on. A rule number not yet in the
// table gets an entry.
bool CameraController::readTcpServerEnabled(int rule)
{
    beginCommand();
    const CgiResult result = send(kReadTcpServerEnabledQuery.arg(rule));
    // A body starting with '#' is a status line of the camera, not a value.
    if (result.body.isEmpty() || result.body.startsWith('#'))
        return false;
    m_supportedRules[rule].tcpNotificationEnabled = isOn(extractCgiResponseValue(result.body));
    return true;
}

bool CameraController::readTcpServerPort()
{
    beginCommand();
    const CgiResult result = send(kReadTcpServerPortQuery);
    bool converted = false;
    const int port = extractCgiResponseValue(result.body).toInt(&converted, 10);
    // Out-of-range values are refused rather than cut to 16 bits (65616 is not port 80).
    if (!converted || port < 1 || port > std::numeric_limits<std::uint16_t>::max())
        return false;
    // Reached only with a valid number; after a failure the port read earlier stays.
    m_tcpServerPort = static_cast<std::uint16_t>(port);
    return true;
}

bool CameraController::setHeartbeat(Heartbeat heartbeat) const
{
    beginCommand();
    const auto seconds = heartbeat.interval.count();
    // Refused before anything is sent, so false comes with an empty failure list. 1 and 300
    // seconds are both accepted.
    if (seconds < 1 || seconds > 300)
        return false;
    const CgiResult result =
        send(kSetHeartbeatQuery.arg(switchWord(heartbeat.enabled), QString::number(seconds)));
    return isAcknowledgement(result.body);
}

} // namespace vek::vca
