// The readers of the camera's CGI answers over any body: the single value, the no-such-group
// test, the line splitter, the parameter lines and the rule table built from them. Each result
// is checked against what the bytes say, read here with plain string views.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <vek/vca/cgi_answers.h>

namespace {

using namespace vek::vca;

// A failed check aborts the process, which libFuzzer takes as a crash and keeps the input for.
// Unlike assert, it also works in builds with NDEBUG.
void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "cgi_answers: %s\n", what);
        std::abort();
    }
}

// Borrows the array's bytes, so the array must outlive the view. The length comes from size(), so
// zero bytes inside the data are compared too.
std::string_view view(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Runs on the whole body and again on each split line. Only a CR ends the value: "a=b=c\r\nd"
// gives "b=c", while "a=1\nb" gives "1\nb", because find returns npos and substr then takes the
// rest.
void checkValue(std::string_view answer)
{
    const QByteArray value =
        extractCgiResponseValue(QByteArray(answer.data(), static_cast<int>(answer.size())));
    const std::size_t equals = answer.find('=');
    if (equals == std::string_view::npos)
    {
        check(value.isEmpty(), "a value from an answer without '='");
        return;
    }
    const std::string_view rest = answer.substr(equals + 1);
    check(view(value) == rest.substr(0, rest.find('\r')), "value is not the bytes after '=' up to CR");
}

void checkGroupNotFound(std::string_view body)
{
    // The '#' has to be the very first byte, while the phrase may stand anywhere. The empty test
    // comes first because front() on an empty view is undefined.
    const bool expected = !body.empty() && body.front() == '#'
        && body.find("not found group parameter") != std::string_view::npos;
    check(isGroupNotFoundAnswer(QByteArray(body.data(), static_cast<int>(body.size()))) == expected,
        "no-such-group test disagrees");
}

// The byte before each LF goes whatever it is: "a=1\r\nb=2\r\n" gives "a=1" and "b=2", but
// "ab\ncd" gives "a" and "c". The lines returned feed the parameter and rule table checks.
QList<QByteArray> checkLines(std::string_view body)
{
    const QList<QByteArray> lines =
        splitCgiResponseLines(QByteArray(body.data(), static_cast<int>(body.size())));
    // Each LF-separated piece without its last byte; a last piece that ends up empty is dropped.
    qsizetype index = 0;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = body.find('\n', start);
        std::string_view piece = body.substr(start, end == std::string_view::npos ? body.npos : end - start);
        // Two LFs in a row make an empty piece, on which remove_suffix would be undefined.
        if (!piece.empty())
            piece.remove_suffix(1);
        const bool last = end == std::string_view::npos;
        // Only the last piece is dropped when empty; an empty one before it still counts as a
        // line. A body of "x" therefore gives no lines.
        if (last && piece.empty())
            break;
        check(index < lines.size(), "fewer lines than the body holds");
        check(view(lines[index]) == piece, "line differs from its piece of the body");
        ++index;
        if (last)
            break;
        // After a final LF this equals body.size(), where substr still returns an empty view
        // instead of throwing.
        start = end + 1;
    }
    check(index == lines.size(), "more lines than the body holds");
    return lines;
}

// For "g.P3.x.y=a=b" the dots are at 1 and 4, so the field is "x.y" and the value "a=b". Dots
// after the first '=' don't count, since they are sought in the key alone.
void checkParameterLine(const QByteArray& line)
{
    const CgiParameterLine parameter = parseCgiParameterLine(line);
    const std::string_view text = view(line);
    const std::size_t equals = text.find('=');
    const std::string_view key = text.substr(0, equals);
    const std::size_t firstDot = key.find('.');
    const std::size_t secondDot = firstDot == key.npos ? key.npos : key.find('.', firstDot + 1);
    if (equals == std::string_view::npos || secondDot == std::string_view::npos)
    {
        check(parameter.ruleNumber == -1 && parameter.field.isEmpty() && parameter.value.isEmpty(),
            "a parameter from a line without '=' or with a key of fewer than three parts");
        return;
    }
    // A rule number that reads as -1 (P-1) is skipped like a line that does not decompose.
    check(view(parameter.value) == text.substr(equals + 1), "value is not everything after the first '='");
    check(
        view(parameter.field) == key.substr(secondDot + 1), "field is not the key's parts from the third on");
}

void checkRuleTable(const QList<QByteArray>& lines)
{
    std::map<int, SupportedRule> rules = parseSupportedRules(lines);
    std::size_t decomposed = 0;
    for (const QByteArray& line: lines)
    {
        const CgiParameterLine parameter = parseCgiParameterLine(line);
        if (parameter.ruleNumber == -1)
            continue;
        ++decomposed;
        check(rules.count(parameter.ruleNumber) == 1, "a decomposed line created no rule");
    }
    // Several lines may describe one rule, so the count of decomposed lines is only an upper
    // bound.
    check(rules.size() <= decomposed, "a rule no line described");
    for (const auto& [number, rule]: rules)
        check(rule.ruleNumber == number, "rule number differs from its key");

    // Counted before the call below, which removes entries from this same map.
    const std::size_t named = static_cast<std::size_t>(std::count_if(
        rules.begin(), rules.end(), [](const auto& entry) { return !entry.second.name.isEmpty(); }));
    removeUnnamedRules(rules);
    check(rules.size() == named, "unnamed rules kept or named ones removed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkValue(body);
    checkGroupNotFound(body);
    const QList<QByteArray> lines = checkLines(body);
    for (const QByteArray& line: lines)
    {
        checkParameterLine(line);
        checkValue(view(line));
    }
    checkRuleTable(lines);
    return 0;
}
