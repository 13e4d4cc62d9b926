#pragma once

// Readers of the camera's CGI answers: single values, parameter lines, the rule table they
// describe and the no-such-group answer. Pure functions, checked without a camera.

#include <map>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <vek/vca/supported_rule.h>

namespace vek::vca {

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
