// The readers of the camera's CGI answers, as tables of answers and what they must give.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vek/vca/cgi_answers.h>

namespace vek::vca {
namespace {

// Passes the size along instead of relying on a terminating zero, so zero bytes inside the data
// survive, and a failed comparison prints as plain text.
std::string bytes(const QByteArray& data)
{
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

QByteArray raw(const std::string& text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

// The value runs from behind the first = to the next CR, or to the end if there is none. Without
// an = it is empty, just like a value that really is empty, so a caller cannot tell the two apart
// from the result.
TEST(CgiAnswers, ExtractCgiResponseValue)
{
    struct Case
    {
        const char* reason;
        std::string answer;
        std::string value;
    };
    // In "a\r=b\r\n" the search for the CR begins only behind the =, so the earlier CR does no
    // harm and the value is "b". Blanks and a bare LF are kept, which matters to a caller that
    // compares the value with a fixed word.
    const std::vector<Case> cases = {
        {"CR ends the value", "Event.Notify.tcp.listenport=8000\r\n", "8000"},
        {"no CR: value runs to the end", "a=b", "b"},
        {"only the first = splits", "a=b=c\r\n", "b=c"},
        {"empty value", "=\r\n", ""},
        {"no = at all", "abc", ""},
        {"empty answer", "", ""},
        {"a bare LF stays in the value", "a=yes\n", "yes\n"},
        {"the first CR after the value's start ends it", "a=x\ry\r\n", "x"},
        {"a CR before the = does not end the value", "a\r=b\r\n", "b"},
        {"bytes are not trimmed", "a= b \r\n", " b "},
    };
    for (const Case& c: cases)
        EXPECT_EQ(bytes(extractCgiResponseValue(raw(c.answer))), c.value) << c.reason;
}

// Two conditions must hold together: the very first byte is # and the phrase "not found group
// parameter" occurs in the body. The # keeps a rule whose name happens to contain the phrase from
// passing as an error.
TEST(CgiAnswers, IsGroupNotFoundAnswer)
{
    struct Case
    {
        const char* reason;
        std::string body;
        bool groupNotFound;
    };
    const std::vector<Case> cases = {
        {"camera's error form", "#400 not found group parameter\r\n", true},
        {"phrase anywhere after the #", "#error: eventprofile.P*.name not found group parameter", true},
        {"no leading #", "not found group parameter", false},
        {"# after a blank", " #400 not found group parameter", false},
        {"other error", "#401 unauthorized", false},
        {"acknowledgement", "#200 OK", false},
        {"empty body", "", false},
        {"parameter list", "eventprofile.P0.name=not found group parameter\r\n", false},
    };
    for (const Case& c: cases)
        EXPECT_EQ(isGroupNotFoundAnswer(raw(c.body)), c.groupNotFound) << c.reason;
}

TEST(CgiAnswers, SplitCgiResponseLines)
{
    struct Case
    {
        const char* reason;
        std::string body;
        std::vector<std::string> lines;
    };
    // The results follow from splitting at LF and dropping the last byte of each piece, taken to
    // be the CR. "x.P0.enable=yes" with a bare LF thus becomes "x.P0.enable=ye", and an unfinished
    // last line loses a byte too. An empty line in the middle stays as an empty entry.
    const std::vector<Case> cases = {
        {"CR LF line ends", "x.P0.name=A\r\nx.P0.enable=yes\r\n", {"x.P0.name=A", "x.P0.enable=yes"}},
        {"bare LF costs each line its last byte", "x.P0.name=A\nx.P0.enable=yes\n",
            {"x.P0.name=", "x.P0.enable=ye"}},
        {"only the last empty line goes", "x.P0.name=A\r\n\r\n", {"x.P0.name=A", ""}},
        {"no final line end: last byte dropped", "x.P0.name=A\r\nx.P1.name=BC",
            {"x.P0.name=A", "x.P1.name=B"}},
        {"values with = stay whole", "x.P0.name=a=b\r\n", {"x.P0.name=a=b"}},
        {"empty body", "", {}},
    };
    for (const Case& c: cases)
    {
        std::vector<std::string> lines;
        for (const QByteArray& line: splitCgiResponseLines(raw(c.body)))
            lines.push_back(bytes(line));
        EXPECT_EQ(lines, c.lines) << c.reason;
    }
}

TEST(CgiAnswers, ParseCgiParameterLine)
{
    struct Case
    {
        const char* reason;
        std::string line;
        // -1 marks a line that is not a parameter, with field and value empty. It differs from 0,
        // which is a real rule number and also the result for a number that does not convert, as
        // in "Px".
        int ruleNumber;
        std::string field;
        std::string value;
    };
    // The key is what stands before the first =, and it needs at least three parts between dots:
    // group, rule, field. "eventprofile.P12.name" gives 12 after the first byte of "P12" is
    // dropped. The key "eventprofile" of "eventprofile=P3.name.x" has just one part, so the line
    // is rejected although dots follow later.
    const std::vector<Case> cases = {
        {"name with a blank", "eventprofile.P12.name=Zone A", 12, "name", "Zone A"},
        {"dotted field joined again", "eventprofile.P2.Notification.Tcp.enable=yes", 2,
            "Notification.Tcp.enable", "yes"},
        {"rule number that does not convert", "eventprofile.Px.name=A", 0, "name", "A"},
        {"empty value", "eventprofile.P4.name=", 4, "name", ""},
        {"further = stay in the value", "eventprofile.P5.name=a=b", 5, "name", "a=b"},
        {"dots in the value are not split", "eventprofile.P7.name=a.b.c", 7, "name", "a.b.c"},
        {"first byte of the rule part dropped whatever it is", "g.Q9.enable=no", 9, "enable", "no"},
        {"key of two parts", "eventprofile.P3=x", -1, "", ""},
        {"no =", "eventprofile.P3.name", -1, "", ""},
        {"= only in a later part is still the first =", "eventprofile=P3.name.x", -1, "", ""},
        {"empty line", "", -1, "", ""},
    };
    for (const Case& c: cases)
    {
        const CgiParameterLine parameter = parseCgiParameterLine(raw(c.line));
        EXPECT_EQ(parameter.ruleNumber, c.ruleNumber) << c.reason;
        EXPECT_EQ(bytes(parameter.field), c.field) << c.reason;
        EXPECT_EQ(bytes(parameter.value), c.value) << c.reason;
    }
}

// The camera URL as a server describes the camera, and the address of its CGI.
} // namespace
} // namespace vek::vca
