#pragma once

// The client of a VCA camera's parameter CGI. Every command blocks its caller for its HTTP
// exchanges, reports by result, and neither throws nor logs on a camera or network failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <vek/vca/supported_rule.h>

namespace vek::vca {

class CameraControllerImpl;

// The health heartbeat every camera is asked for.
inline constexpr std::chrono::seconds kHeartbeatInterval{13};

// The address of the camera's CGI for a camera URL: the host, with the URL's port only when
// the URL is an http one (or has no scheme). The port of an rtsp:// stream or https:// device
// service URL is not the port of the camera's plain-HTTP web server. An IPv6 host is bracketed.
QString cgiAddress(const QUrl& cameraUrl);

// Why an exchange with the CGI gave no answer to use.
enum class CgiFailure
{
    none, //< Completed: status 200 and the whole body.
    noAddress, //< No camera address (or none a request can go to).
    unreachable, //< The name did not resolve, or the connection was refused or failed.
    timedOut, //< No head in time, a wait for body data or the exchange's total bound ran out.
    notHttp, //< The connection broke before a head, or the bytes are not an HTTP answer.
    status, //< Answered with a status other than 200 (CgiOutcome::status).
    basicRefused, //< A Basic login asked for by a camera that asked for Digest before: not answered.
    bodyTooLarge, //< The body outgrew the bound on an answer.
    cutShort, //< The body broke off before its end.
};

struct CgiOutcome
{
    CgiFailure failure = CgiFailure::none;
    int status = 0; //< The status of the answer; 0 when none arrived.
};

// What the controllers of one camera learn about its login, kept by whoever makes them for as
// long as it serves the camera: once the camera has asked for Digest, a later Basic request
// (which would carry the password readable to whoever answers on the address) is never answered.
class LoginHistory
{
public:
    // `onBasicRefused` is called, on the controller's thread, each time a Basic request is not
    // answered for that reason.
    explicit LoginHistory(std::function<void()> onBasicRefused = {});

    bool digestSeen() const { return m_digestSeen; }
    void noteDigest() { m_digestSeen = true; }
    void noteBasicRefused() const;

private:
    std::atomic<bool> m_digestSeen{false};
    std::function<void()> m_onBasicRefused;
};

class CameraController
{
public:
    CameraController();
    explicit CameraController(const QString& ip);
    CameraController(const QString& ip, const QString& user, const QString& password);
    ~CameraController();

    // Copies share the HTTP client (credentials, time-outs, base URL) and keep their own
    // texts, rule table and port.
    CameraController(const CameraController&) = default;
    CameraController& operator=(const CameraController&) = default;

    // The default bound of the wait for an answer's head.
    static constexpr std::chrono::seconds kDefaultReadTimeout{12};

    void setIp(const QString& ip);
    void setUserPassword(const QString& user, const QString& password);
    void setReadTimeout(std::chrono::seconds timeout);
    // Shares what this controller and its copies learn about the camera's login; each
    // controller starts with a history of its own.
    void setLoginHistory(std::shared_ptr<LoginHistory> history);

    const QString& ip() const { return m_ip; }
    const QString& user() const { return m_user; }
    const std::map<int, SupportedRule>& supportedRules() const { return m_supportedRules; }
    std::uint16_t tcpServerPort() const { return m_tcpServerPort; }

    bool readSupportedRules();
    bool readSupportedRules2();
    bool readRules(const QString& query, std::map<int, SupportedRule>& rules);
    bool readSupportedRulesNames();
    bool readSupportedRulesState();
    bool readSupportedRulesTcpNotificationState();
    bool setTcpServerEnabled(int rule, bool enable);
    bool readTcpServerEnabled(int rule);
    bool readTcpServerPort();
    bool setHeartbeat(Heartbeat heartbeat) const;

    struct CgiResult
    {
        bool completed = false;
        QByteArray body; //< Empty when not completed.
        CgiOutcome outcome; //< Why it did not complete.
    };
    CgiResult sendCgiRequest(const QString& query) const;

    // The outcome of the last exchange of this controller or of any copy of it.
    CgiOutcome lastCgiOutcome() const;

private:
    QString m_ip;
    QString m_user;
    QString m_password;
    std::map<int, SupportedRule> m_supportedRules;
    std::uint16_t m_tcpServerPort = 0;
    std::shared_ptr<CameraControllerImpl> m_impl;
};

// Answer readers.
QByteArray extractCgiResponseValue(const QByteArray& answer);
bool isGroupNotFoundAnswer(const QByteArray& body);
QList<QByteArray> splitCgiResponseLines(const QByteArray& body);

struct CgiParameterLine
{
    int ruleNumber = -1; //< -1: not a rule parameter.
    QByteArray field;
    QByteArray value;
};
CgiParameterLine parseCgiParameterLine(const QByteArray& line);

// The rule table that parameter lines describe: every line that decomposes creates its rule,
// whatever the field; a switch is on only when its value is exactly "yes".
std::map<int, SupportedRule> parseSupportedRules(const QList<QByteArray>& lines);
void removeUnnamedRules(std::map<int, SupportedRule>& rules);

} // namespace vek::vca
