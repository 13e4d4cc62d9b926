// Raw HTTP answers from a loopback server through the camera-control commands and the HTTP
// client. The input's first line names the commands, one byte each: 1 readSupportedRules,
// 2 readSupportedRules2, n s t the per-field readers, r readRules, e setTcpServerEnabled,
// q readTcpServerEnabled, p readTcpServerPort, h setHeartbeat, g a GET of its own; the rest
// holds the answers, separated by lines of three dashes ("\n---\n"), given to the requests in
// the order they arrive. Each connection is closed after its answer, so that no input waits on
// a time-out. Checks: a fresh client's first request carries no credentials, no request ever
// carries the password as text, and every request is a GET of the path it was meant for.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <vek/network/socket_globals.h>
#include <vek/vca/camera_controller.h>
#include <vek_http/http_client.h>

#include "loopback_http_server.h"

namespace {

using vek::vca::CameraController;

constexpr std::string_view kAnswerSeparator = "\n---\n";
constexpr std::size_t kMaxCommands = 8;
constexpr std::size_t kMaxAnswers = 16;
constexpr char kUser[] = "fuzz-user";
// Non-ASCII and a colon: only the client may take the password apart.
constexpr char kPassword[] = "pa\xC3\xA4ss:w0rd-fuzz";
constexpr std::string_view kCgiPath = "/nvc-cgi/admin/param.fcgi?";
constexpr std::string_view kRawPath = "/raw/";

void check(bool condition, const char* what, const std::string& request = {})
{
    if (!condition)
    {
        std::fprintf(stderr, "http_answers: %s\n%s\n", what, request.c_str());
        std::abort();
    }
}

// The body as a camera controller gathers it, bounded in pieces rather than in time, since the
// server closes every connection after its answer.
void readBody(vek_http::HttpClient& client)
{
    for (int piece = 0; piece < 10000 && !client.eof(); ++piece)
        client.fetchMessageBodyBuffer();
    (void) client.bodyComplete();
}

// One command of the camera controller, or a plain GET through an HTTP client of its own.
void run(char command, CameraController& controller, vek_http::HttpClient& raw, std::uint16_t port, int index)
{
    // A byte that names no command still selects one, so that every input runs some.
    constexpr std::string_view kCommands = "12nstreqphg";
    if (kCommands.find(command) == std::string_view::npos)
        command = kCommands[static_cast<unsigned char>(command) % kCommands.size()];
    switch (command)
    {
        case '1': controller.readSupportedRules(); break;
        case '2': controller.readSupportedRules2(); break;
        case 'n': controller.readSupportedRulesNames(); break;
        case 's': controller.readSupportedRulesState(); break;
        case 't': controller.readSupportedRulesTcpNotificationState(); break;
        case 'r':
        {
            std::map<int, vek::vca::SupportedRule> rules;
            controller.readRules(QStringLiteral("action=list&group=eventprofile.P*.name"), rules);
            break;
        }
        case 'e': controller.setTcpServerEnabled(index, index % 2 == 0); break;
        case 'q': controller.readTcpServerEnabled(index); break;
        case 'p': controller.readTcpServerPort(); break;
        case 'h': controller.setHeartbeat(vek::vca::Heartbeat{std::chrono::seconds(13), true}); break;
        case 'g':
            if (raw.doGet(QUrl(QStringLiteral("http://127.0.0.1:%1/raw/%2").arg(port).arg(index))))
            {
                if (const vek_http::Response* response = raw.response())
                    (void) response->statusCode;
                readBody(raw);
            }
            break;
        default: break;
    }
}

bool hasCredentials(const std::string& head)
{
    std::string lower(head);
    for (char& c: lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\nauthorization:") != std::string::npos;
}

std::string targetOf(const std::string& head)
{
    const std::size_t start = head.find(' ');
    const std::size_t end = head.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos)
        return {};
    return head.substr(start + 1, end - start - 1);
}

void checkRequests(const std::vector<vca_fuzz::LoopbackHttpServer::Exchange>& exchanges)
{
    bool firstCgi = true;
    bool firstRaw = true;
    for (const auto& exchange: exchanges)
    {
        const std::string& head = exchange.request;
        check(head.rfind("GET ", 0) == 0, "a request that is no GET", head);
        check(head.find(kPassword) == std::string::npos, "the password travels as text", head);
        const std::string target = targetOf(head);
        const bool cgi = target.rfind(kCgiPath, 0) == 0;
        check(cgi || target.rfind(kRawPath, 0) == 0, "a request for a path nobody asked for", head);
        check(target.find_first_of(" \r\n") == std::string::npos, "a blank or line end in the target", head);
        bool& first = cgi ? firstCgi : firstRaw;
        if (first)
            check(!hasCredentials(head), "a fresh client's first request carries credentials", head);
        first = false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Set up for the whole run, as a server that holds camera controllers keeps it.
    static const bool network = (vek::network::SocketGlobals::init(0, {}), true);
    (void) network;
    static vca_fuzz::LoopbackHttpServer server;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = std::min(input.find('\n'), input.size());
    const std::string_view commands = input.substr(0, std::min(lineEnd, kMaxCommands));
    std::vector<std::string> answers;
    if (lineEnd < input.size())
    {
        std::string_view rest = input.substr(lineEnd + 1);
        while (answers.size() < kMaxAnswers)
        {
            const std::size_t separator = rest.find(kAnswerSeparator);
            answers.emplace_back(rest.substr(0, separator));
            if (separator == std::string_view::npos)
                break;
            rest.remove_prefix(separator + kAnswerSeparator.size());
        }
    }
    server.serve(std::move(answers));

    {
        CameraController controller(QStringLiteral("127.0.0.1:%1").arg(server.port()),
            QString::fromLatin1(kUser), QString::fromUtf8(kPassword));
        controller.setReadTimeout(std::chrono::seconds(5));
        vek_http::HttpClient raw;
        raw.setResponseReadTimeoutMs(5000);
        raw.setMessageBodyReadTimeoutMs(5000);
        raw.setUserName(QString::fromLatin1(kUser));
        raw.setUserPassword(QString::fromUtf8(kPassword));
        int index = 0;
        for (const char command: commands)
            run(command, controller, raw, server.port(), index++);
    }
    checkRequests(server.exchanges());
    return 0;
}
