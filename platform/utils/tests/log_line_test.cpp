/*
 * Checks that parseFormattedLine undoes formattedLine. One table of fields is formatted, stripped
 * of its line end, parsed and compared; a second table of malformed lines must give no fields at
 * all. The thread number is not in the first table, since it depends on who writes, and has a test
 * of its own. Lines are made by calling formattedLine directly, so no sink has to be installed.
 */
#include <vek/utils/log.h>
#include <vek/utils/log_line.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vek::utils::log {
namespace {

// What the library writes is what a reader gets back, field by field; the text comes back as
// written, escaped where it had to be.
TEST(LogLine, FormattedFieldsReadBackAsWritten)
{
    struct Case
    {
        const char* reason;
        int level;
        std::string tag;
        std::string context;
        std::string text;
        // Differs from `text` only in the row with line breaks and a stray byte: the parser does
        // not undo the escapes.
        std::string textAsWritten;
    };
    // The bracket rows aim at the search for "] ". A context "[::1]" is written as "[[::1]] x":
    // the first "] " is the outer bracket's, and what lies between is "[::1]" again.
    const Case cases[] = {
        {"a manager's line", kLevelTrace, "vca_metadata_plugin", "10.0.0.5:80", "No enabled rules.",
            "No enabled rules."},
        {"no context", kLevelInfo, "vca_metadata_plugin", "", "Plugin created", "Plugin created"},
        {"a bracketed address", kLevelDebug, "t", "[::1]:8080", "Message received. Type = md",
            "Message received. Type = md"},
        {"a context ending in a bracket", kLevelWarning, "t", "[::1]", "x", "x"},
        {"text that looks like a context", kLevelError, "t", "", "[not a context] x", "[not a context] x"},
        {"text that looks like a context, after one", kLevelError, "t", "c", "[not a context] x",
            "[not a context] x"},
        {"text that is a bracket", kLevelError, "t", "", "[", "["},
        {"every named level: verbose", kLevelVerbose, "t", "c", "x", "x"},
        {"every named level: max", kLevelMax, "t", "c", "x", "x"},
        {"a level without a name", 9, "t", "a:1", "x", "x"},
        {"a level of two digits", 12, "t", "a:1", "x", "x"},
        {"line breaks and bytes that are not UTF-8", kLevelTrace, "t", "a:1", "name \xff\nnext\r",
            R"(name \xff\nnext\r)"},
        {"well-formed UTF-8 stays", kLevelTrace, "t", "a:1", "Zone \xc3\x85", "Zone \xc3\x85"},
        {"a control character in the context", kLevelTrace, "t", "a\n1", "x", "x"},
        {"empty text", kLevelTrace, "t", "", "", ""},
        {"blanks around the text", kLevelTrace, "t", "c", "  x  ", "  x  "},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        const std::string written = formattedLine(c.level, c.tag, c.context, c.text);
        ASSERT_FALSE(written.empty());
        ASSERT_EQ(written.back(), '\n');
        // The parser takes a line without its end. The checks above make sure there is one to cut,
        // so size() - 1 cannot wrap around.
        const std::string_view line(written.data(), written.size() - 1);
        ASSERT_EQ(line.find('\n'), std::string_view::npos) << "one line only: " << written;
        const std::optional<LineFields> fields = parseFormattedLine(line);
        ASSERT_TRUE(fields) << written;
        EXPECT_EQ(fields->level, c.level);
        EXPECT_EQ(fields->tag, c.tag);
        EXPECT_EQ(fields->text, c.textAsWritten);
        // The one context with a line break comes back in its escaped form, a backslash and an
        // 'n'.
        if (c.context.find('\n') == std::string::npos)
            EXPECT_EQ(fields->context, c.context);
        else
            EXPECT_EQ(fields->context, R"(a\n1)");
    }
}

TEST(LogLine, TellsTheWritingThread)
{
    const auto parsedThread = []
    {
        const std::string written = formattedLine(kLevelInfo, "t", "", "x");
        const std::optional<LineFields> fields =
            parseFormattedLine(std::string_view(written).substr(0, written.size() - 1));
        // -1 stands for a line that did not parse; the checks for a number above 0 then fail.
        return fields ? fields->thread : -1L;
    };
    const long here = parsedThread();
    EXPECT_GT(here, 0);
    EXPECT_EQ(parsedThread(), here) << "the same thread, the same number";
    long there = -1;
    // join() returns after the lambda has stored its result, so `there` can be read without a
    // lock.
    std::thread([&] { there = parsedThread(); }).join();
    EXPECT_GT(there, 0);
    EXPECT_NE(there, here);
}

TEST(LogLine, OtherTextsAreNoLines)
{
    // The tag is found by the " [" after it, so in the row without a tag the bracket that follows
    // the level directly is no match. "LOUD" has the place of a level but no level's name.
    const char* const cases[] = {
        "TRACE   t [3] [a:1] x", // no timestamp
        "2024-05-06 07:08:09.123 TRACE   t [x] [a:1] x", // no thread
        "2024-05-06 07:08:09.123 TRACE   t [3", // thread not closed
        "2024-05-06 07:08:09.123 TRACE   t [3]x", // no blank after the thread
        "2024-05-06 07:08:09.123 TRACE   [3] x", // no tag
        "2024-05-06 07:08:09.123 LOUD    t [3] x", // no level
        "2024-05-06 07:08:09.123 ", // cut after the timestamp
        "2024-05-0x 07:08:09.123 TRACE   t [3] x", // not a date
        "2024-05-06T07:08:09.123 TRACE   t [3] x",
        "",
    };
    for (const char* line: cases)
        EXPECT_FALSE(parseFormattedLine(line)) << line;
}

} // namespace
} // namespace vek::utils::log
