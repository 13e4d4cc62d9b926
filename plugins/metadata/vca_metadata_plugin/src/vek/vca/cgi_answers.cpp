// Readers of the camera's CGI answers: single values, parameter lines, the rule table they
// describe and the no-such-group answer. Pure functions, so that they can be checked without
// a camera.

#include <vek/vca/cgi_answers.h>

namespace vek::vca {

QByteArray extractCgiResponseValue(const QByteArray& answer)
{
    const qsizetype equals = answer.indexOf('=');
    if (equals < 0)
        return {};
    const qsizetype start = equals + 1;
    const qsizetype end = answer.indexOf('\r', start);
    return end < 0 ? answer.mid(start) : answer.mid(start, end - start);
}

bool isGroupNotFoundAnswer(const QByteArray& body)
{
    return body.startsWith('#') && body.contains("not found group parameter");
}

QList<QByteArray> splitCgiResponseLines(const QByteArray& body)
{
    QList<QByteArray> lines = body.split('\n');
    // Drops the CR of each CR LF; a bare LF line end costs the value its last byte.
    for (QByteArray& line: lines)
        line.chop(1);
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

CgiParameterLine parseCgiParameterLine(const QByteArray& line)
{
    const qsizetype equals = line.indexOf('=');
    if (equals < 0)
        return {};
    const QList<QByteArray> keyParts = line.left(equals).split('.');
    if (keyParts.size() <= 2)
        return {};

    CgiParameterLine parameter;
    parameter.ruleNumber = keyParts[1].mid(1).toInt(nullptr, 10);
    parameter.field = keyParts.mid(2).join('.');
    parameter.value = line.mid(equals + 1);
    return parameter;
}

std::map<int, SupportedRule> parseSupportedRules(const QList<QByteArray>& lines)
{
    std::map<int, SupportedRule> rules;
    for (const QByteArray& line: lines)
    {
        CgiParameterLine parameter = parseCgiParameterLine(line);
        if (parameter.ruleNumber == -1)
            continue;

        // Any decomposed line creates its rule, whatever the field.
        SupportedRule& rule = rules[parameter.ruleNumber];
        rule.ruleNumber = parameter.ruleNumber;
        if (parameter.field == "description")
            rule.description = std::move(parameter.value);
        else if (parameter.field == "enable")
            rule.enabled = parameter.value == "yes";
        else if (parameter.field == "name")
            rule.name = std::move(parameter.value);
        else if (parameter.field == "Notification.Tcp.enable")
            rule.tcpNotificationEnabled = parameter.value == "yes";
    }
    return rules;
}

void removeUnnamedRules(std::map<int, SupportedRule>& rules)
{
    std::erase_if(rules, [](const auto& entry) { return entry.second.name.isEmpty(); });
}

} // namespace vek::vca
