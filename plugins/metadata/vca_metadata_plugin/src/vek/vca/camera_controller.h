#pragma once

// The client of a VCA camera's parameter CGI. Every command blocks its caller for its HTTP
// exchanges, reports by result, and neither throws nor logs on a camera or network failure.
//
// Internal to camera control: the plugin and vca-host use camera_setup.h, which runs these
// commands; tests and fuzz targets reach them here.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <vek/vca/cgi_outcome.h>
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

    // An exchange of a command that gave no answer to use.
    struct FailedQuery
    {
        QString query;
        CgiOutcome outcome;
    };
    // The exchanges of the last command (of this controller or of any copy) that failed, in
    // the order sent: a command of several queries may fail on any of them.
    const std::vector<FailedQuery>& failedQueries() const;
    // The outcome of the first failed exchange of the last command, else of its last exchange.
    CgiOutcome lastCgiOutcome() const;

private:
    // Forgets the failures of the previous command.
    void beginCommand() const;
    // One exchange of a command.
    CgiResult send(const QString& query) const;

    QString m_ip;
    QString m_user;
    QString m_password;
    std::map<int, SupportedRule> m_supportedRules;
    std::uint16_t m_tcpServerPort = 0;
    std::shared_ptr<CameraControllerImpl> m_impl;
};

} // namespace vek::vca
