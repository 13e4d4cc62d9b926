#pragma once

// The client of a VCA camera's parameter CGI. Every command blocks its caller for its HTTP
// exchanges, reports by result, and neither throws nor logs on a camera or network failure.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <vek/vca/supported_rule.h>

namespace vek::vca {

class CameraControllerImpl;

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

    void setIp(const QString& ip);
    void setUserPassword(const QString& user, const QString& password);
    void setReadTimeout(std::chrono::seconds timeout);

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
    };
    CgiResult sendCgiRequest(const QString& query) const;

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
