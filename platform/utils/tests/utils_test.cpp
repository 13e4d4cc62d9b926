/*
 * Tests the logging library, the file name prefix for log lines and the thread-safe elapsed timer.
 * Most logging tests install a sink, a recording one or a file, send lines through logForced and
 * compare what arrives; LinePattern matches formatted lines whose stamp and thread vary. Sink,
 * level and rate bound are shared by the whole process, so the LogTest fixture puts them back
 * after each test. What is read from the environment is tested in child processes, which set the
 * variables before their first use of the log. The timer tests wait for real time to pass and
 * compare with wide limits.
 */
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <regex.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vca_test/wait_for.h>
#include <vek/kit/print_prefix.h>
#include <vek/utils/elapsed_timer_thread_safe.h>
#include <vek/utils/log.h>

namespace {

using namespace std::chrono_literals;
namespace log = vek::utils::log;
using vek::utils::ElapsedTimerThreadSafe;

using vca_test::waitFor;

// Splits a file at its line breaks. A last line without one is kept but marked, so a half-written
// line fails the comparison instead of passing for a whole one: "a\nb" gives "a" and "b<no line
// end>". A file that cannot be opened gives no lines, the same as an empty one.
std::vector<std::string> readLines(const std::string& path)
{
    std::string content;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    {
        char chunk[4096];
        // fread gives 0 both at the end of the file and on an error, so either ends the loop with
        // what was read so far.
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0;)
            content.append(chunk, n);
        std::fclose(file);
    }
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = content.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(content.substr(begin, end - begin));
    if (begin != content.size())
        lines.push_back(content.substr(begin) + "<no line end>");
    return lines;
}

// A POSIX extended regular expression for one formatted line,
// "2024-05-06 07:08:09.123 TRACE   tag [1234] text".
class LinePattern
{
public:
    // Level, tag and text go into the expression as they are, so callers escape what is special in
    // one, such as the dot in "manager\\.cpp". The " +" after the level takes up its padding, and
    // the anchors at both ends make a line with anything extra fail. With an expression that does
    // not compile, nothing matches.
    LinePattern(const std::string& level, const std::string& tag, const std::string& text)
    {
        const std::string pattern = "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
            + level + " +" + tag + " \\[[0-9]+\\] " + text + "$";
        m_valid = regcomp(&m_regex, pattern.c_str(), REG_EXTENDED) == 0;
    }
    // The compiled expression owns memory that the destructor frees; a copy would free it a second
    // time.
    LinePattern(const LinePattern&) = delete;
    LinePattern& operator=(const LinePattern&) = delete;
    ~LinePattern()
    {
        // regfree may only be given an expression that regcomp has accepted.
        if (m_valid)
            regfree(&m_regex);
    }

    // True when `line` matches; `groups` receives the parenthesised parts.
    bool matches(const std::string& line, std::vector<std::string>* groups = nullptr) const
    {
        // Entry 0 is the whole match, so there is room for three groups. A group that took no part
        // has the offset -1, which ends the copying below.
        regmatch_t match[4];
        if (!m_valid || regexec(&m_regex, line.c_str(), 4, match, 0) != 0)
            return false;
        if (groups)
        {
            groups->clear();
            for (std::size_t i = 1; i < 4 && match[i].rm_so >= 0; ++i)
                groups->push_back(line.substr(static_cast<std::size_t>(match[i].rm_so),
                    static_cast<std::size_t>(match[i].rm_eo - match[i].rm_so)));
        }
        return true;
    }

private:
    regex_t m_regex{};
    bool m_valid = false;
};

// Owning copies of what a sink is handed, so that a test can look at them after write() has
// returned.
struct Record
{
    int level;
    std::string tag;
    std::string context;
    std::string line;
    std::string formatted;
};

class RecordingSink: public log::Sink
{
public:
    void write(const log::Record& record) override
    {
        // No lock of its own: the library serialises the sink.
        records.push_back({record.level, std::string(record.tag), std::string(record.context),
            std::string(record.line), std::string(record.formatted)});
    }

    // In the order of arrival, which the tests rely on when they index it. Tests with several
    // cases clear it in between, so that each case counts its own lines only.
    std::vector<Record> records;
};

// Restores the default sink and level after each logging test.
class LogTest: public testing::Test
{
protected:
    void SetUp() override
    {
        // Saved before the test body runs, since the tests change both values freely. The file
        // size bound is not among them: a test that sets it has to restore it itself.
        m_savedLevel = log::maxLevel();
        m_savedBound = log::rateBound();
    }

    void TearDown() override
    {
        // The sink goes first, so that the log has let go of its file before the directory around
        // it is removed.
        log::setSinkToStandardError();
        log::setMaxLevel(m_savedLevel);
        log::setRateBound(m_savedBound);
        std::error_code ignored;
        // The overload with an error code does not throw on a file system error, so a failed
        // clean-up does not fail the test.
        std::filesystem::remove_all(m_directory, ignored);
    }

    // Gives a path in a directory of this test's own, made at the first call and removed in
    // TearDown. The file itself is not created.
    std::string tempPath(const std::string& name)
    {
        if (m_directory.empty())
        {
            // An array and not a pointer to a literal, because mkdtemp writes the chosen name over
            // the X's.
            char pattern[] = "/tmp/utils_test_XXXXXX";
            m_directory = mkdtemp(pattern);
        }
        return m_directory + "/" + name;
    }

private:
    int m_savedLevel = log::kLevelInfo;
    log::RateBound m_savedBound;
    // Empty until tempPath() is first called.
    std::string m_directory;
};

using LogDeathTest = LogTest;

// Blanks, tabs and line ends around the text are ignored, but what is between them must be a
// number or a name as a whole: "6 " is 6, while "6 6" and "5x" are nothing. Reading is kept apart
// from clamping, so -1 and 12 come back as they stand.
TEST(LogLevelText, NamesALevelByNumberOrByTheNameLinesShow)
{
    struct Case
    {
        const char* text;
        std::optional<int> level;
        const char* reason;
    };
    const Case cases[] = {
        {"6", 6, "a number"},
        {"0", 0, "zero switches logging off"},
        {"-1", -1, "a negative number is read; the maximum clamps it to 0"},
        {"12", 12, "above 7: everything"},
        {"6 ", 6, "a blank after it, as a service file may leave"},
        {" \t6\r\n", 6, "blanks, a tab and a line end around it"},
        {"trace", log::kLevelTrace, "the name of level 6"},
        {"TRACE", log::kLevelTrace, "as the lines show it"},
        {"Warning", log::kLevelWarning, "mixed case"},
        {"error", log::kLevelError, "level 1"},
        {"info", log::kLevelInfo, "level 3"},
        {"debug", log::kLevelDebug, "level 4"},
        {"verbose", log::kLevelVerbose, "level 5"},
        {" max ", log::kLevelMax, "level 7, with blanks"},
        {"", std::nullopt, "empty"},
        {"   ", std::nullopt, "blanks only"},
        {"abc", std::nullopt, "no level's name"},
        {"5x", std::nullopt, "trailing garbage"},
        {"6 6", std::nullopt, "two numbers"},
        {"+6", std::nullopt, "a sign the numbers never carry"},
        {"0x6", std::nullopt, "hexadecimal"},
        {"tracee", std::nullopt, "a name with more after it"},
        {"trac", std::nullopt, "a name cut short"},
        {"tr ace", std::nullopt, "a blank inside a name"},
        {"99999999999999999999", std::nullopt, "out of range"},
    };
    for (const Case& c: cases)
        EXPECT_EQ(log::levelFromText(c.text), c.level) << c.reason << ": \"" << c.text << "\"";
}

// No fixture: the re-executed child must not read the level before the variable is set.
TEST(LogEnvironmentDeathTest, MaxLevelComesFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); //< A fresh process that has not read it yet.
    // In this style the child starts the test program anew and runs the test up to its own
    // EXPECT_EXIT. Table, patterns and paths are therefore built again in the child and must come
    // out the same there.
    struct Case
    {
        const char* level; //< Null: unset.
        bool file; //< VEK_LOG_FILE names a file.
        int expected;
        const char* standardError; //< The whole of it, a regular expression.
        const char* reason;
    };
    // The rows hold this very pointer, which lets the loop tell them from the others by comparing
    // addresses.
    const char* const kNothing = "^$";
    // A printf format and a regular expression in one: the parentheses are escaped for the
    // expression, while %s and %d are filled in for each case. The anchors at both ends make a
    // message that is written twice a mismatch.
    const char* const kUnreadable =
        "^vek log: VEK_LOG_LEVEL=\"%s\" is not a level: it takes a number from 0 "
        "\\(nothing\\) to 7 \\(everything\\) or a level name \\(error, warning, info, "
        "debug, verbose, trace, max\\) in any letter case; the level is %d\n$";
    const Case cases[] = {
        {nullptr, false, log::kLevelInfo, kNothing, "neither variable: the default, and silence"},
        {nullptr, true, log::kLevelTrace, kNothing, "a file named alone: level 6, which the plugin writes"},
        {"", true, log::kLevelTrace, kNothing, "empty is as unset"},
        {"3", true, log::kLevelInfo, kNothing, "the level named wins over the file's default"},
        {"6 ", false, 6, kNothing, "a number with a blank"},
        {"trace", false, 6, kNothing, "a name"},
        {"0", false, 0, kNothing, "zero switches logging off"},
        {"-4", false, 0, kNothing, "a negative level is none"},
        {"abc", false, log::kLevelInfo, "abc", "not a level: said once, with what is accepted"},
        {"abc", true, log::kLevelTrace, "abc", "not a level, with a file: the file's default"},
        {"\x1b]0;owned\x07", false, log::kLevelInfo, "\\\\x1b]0;owned\\\\x07", "a terminal escape, escaped"},
    };
    for (const Case& c: cases)
    {
        std::string expectedError = c.standardError;
        // The row gives only the quoted value, as an expression; the full message is built around
        // it. For "abc" without a file it ends in "the level is 3".
        if (c.standardError != kNothing)
        {
            char buffer[512];
            std::snprintf(buffer, sizeof(buffer), kUnreadable, c.standardError, c.expected);
            expectedError = buffer;
        }
        const std::string path = testing::TempDir() + "level-from-environment.log";
        // The child reports the level as its exit code, which has room for it because the levels
        // expected here lie between 0 and 7. The variables are set in the child only, so the cases
        // do not see each other's. _Exit runs no destructors, so nothing from them can add to the
        // standard error that is compared.
        EXPECT_EXIT(
            {
                if (c.level)
                    setenv("VEK_LOG_LEVEL", c.level, 1);
                else
                    unsetenv("VEK_LOG_LEVEL");
                if (c.file)
                    setenv("VEK_LOG_FILE", path.c_str(), 1);
                else
                    unsetenv("VEK_LOG_FILE");
                // Asked many times, as every statement asks: said at most once.
                int level = 0;
                for (int i = 0; i < 3; ++i)
                    level = log::maxLevel();
                std::_Exit(level);
            },
            testing::ExitedWithCode(c.expected), expectedError)
            << c.reason;
        // The child may have created the file; where it did not, the failing remove does no harm.
        std::remove(path.c_str());
    }
}

TEST(LogEnvironmentDeathTest, FileSizeBoundComesFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); //< A fresh process that has not read it yet.
    // No exit code can hold a bound in bytes, so the child compares the bound itself and exits
    // with 0 or 1.
    struct Case
    {
        const char* value; //< Null: unset.
        std::uint64_t expected;
        const char* standardError; //< The whole of it, a regular expression.
    };
    const char* const kUnreadable =
        "^vek log: VEK_LOG_FILE_MAX_MB=\"%s\" is not a size in MiB \\(a number such as "
        "100 or 0\\.5; 0 for no bound\\): the bound is 100 MiB\n$";
    // Sizes are in MiB, fractions allowed: "0.5" is 1 << 19 = 524288 bytes. Signs, exponents and
    // words are refused, and so is a number that is too large: 2000000 MiB lies above 1 TiB =
    // 1048576 MiB. A refused value gives the default and a message; "0" is accepted and stays 0.
    const Case cases[] = {
        {nullptr, log::kDefaultFileSizeBound, "^$"}, {"20", 20u << 20, "^$"}, {" 2 ", 2u << 20, "^$"},
        {"0.5", 1u << 19, "^$"}, {"0", 0, "^$"}, {"lots", log::kDefaultFileSizeBound, "lots"},
        {"-1", log::kDefaultFileSizeBound, "-1"}, {"1e3", log::kDefaultFileSizeBound, "1e3"},
        {"nan", log::kDefaultFileSizeBound, "nan"},
        {"2000000", log::kDefaultFileSizeBound, "2000000"}, //< Beyond 1 TiB.
    };
    for (const Case& c: cases)
    {
        std::string expectedError = c.standardError;
        // Rows that expect silence keep "^$"; in the others the column holds just the value that
        // the message quotes.
        if (c.value && expectedError != "^$")
        {
            char buffer[512];
            std::snprintf(buffer, sizeof(buffer), kUnreadable, c.standardError);
            expectedError = buffer;
        }
        const std::string path = testing::TempDir() + "file-size-bound.log";
        // Two lines are logged so that a message repeated for each line would show: the anchored
        // pattern has room for one. The bound is asked for after them, when the file is in use.
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("VEK_LOG_FILE_MAX_MB", c.value, 1);
                else
                    unsetenv("VEK_LOG_FILE_MAX_MB");
                setenv("VEK_LOG_FILE", path.c_str(), 1);
                log::getLogger("bound")->logForced(6, "bound", "a line");
                log::getLogger("bound")->logForced(6, "bound", "another");
                std::_Exit(log::fileSizeBound() == c.expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), expectedError)
            << (c.value ? c.value : "unset");
        std::remove(path.c_str());
    }
}

// A host that cannot call setSinkToFile (the deployed plugin's copy of this library is hidden)
// names the file before the first line: lines go there; a file that cannot be opened is said
// on standard error, and the lines go there instead.
TEST(LogEnvironmentDeathTest, FileComesFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); //< A fresh process that has not read it yet.
    // The same name in the child, which runs this code again: in the working directory, the build's.
    const std::string path = (std::filesystem::current_path() / "vek-log-file-test.log").string();
    // The file sink appends, so a file left by an earlier run could pass for this run's output.
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            setenv("VEK_LOG_FILE", path.c_str(), 1);
            log::getLogger("env")->logForced(log::kLevelInfo, "env", "to the named file");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The child has ended through _Exit, which flushes no stdio buffers. Finding the line here
    // shows that logForced had passed it to the system before it returned.
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string text = contents.str();
    EXPECT_NE(text.find("env ["), std::string::npos) << text;
    EXPECT_NE(text.find("to the named file"), std::string::npos) << text;
    std::remove(path.c_str());

    // The parent directory does not exist, so opening fails with "No such file or directory". The
    // pattern asks for the message first and the logged line after it.
    const std::string unopenable = testing::TempDir() + "no-such-directory/x.log";
    EXPECT_EXIT(
        {
            setenv("VEK_LOG_FILE", unopenable.c_str(), 1);
            log::getLogger("env")->logForced(log::kLevelInfo, "env", "to standard error");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "cannot open the log file .*no-such-directory/x.log named by VEK_LOG_FILE: No such file or "
        "directory; logging to standard error\n.*to standard error");
}

TEST_F(LogTest, IsToBeLoggedExactlyFromOneToMaxLevel)
{
    struct Case
    {
        int maxLevel;
        int level;
        bool expected;
        const char* reason;
    };
    const Case cases[] = {
        {6, 6, true, "level equal to the maximum"},
        {6, 1, true, "most important level"},
        {6, 7, false, "one above the maximum"},
        {6, 0, false, "level 0 is never logged"},
        {6, -1, false, "negative level"},
        {3, 6, false, "the default maximum keeps the plugin's level off"},
        {0, 1, false, "maximum 0 logs nothing"},
        {-4, 1, false, "a negative maximum logs nothing"},
        {7, 7, true, "the largest level"},
    };
    // One logger serves all rows while the maximum changes, so the test also shows that a logger
    // follows the current maximum and does not keep the one it was created under.
    log::Logger* logger = log::getLogger("gating");
    for (const Case& c: cases)
    {
        log::setMaxLevel(c.maxLevel);
        EXPECT_EQ(logger->isToBeLogged(c.level), c.expected)
            << c.reason << " (max " << c.maxLevel << ", level " << c.level << ")";
    }
}

TEST_F(LogTest, GatedStatementWritesNothingWhenItsLevelIsOff)
{
    RecordingSink sink;
    log::setSink(&sink);
    log::Logger* logger = log::getLogger("gated");
    int composed = 0;
    // The shape of a logging statement: a cheap look at the maximum, then the logger's own check,
    // and only then is the text composed. The ++composed inside the argument counts how often that
    // last step is reached. logForced does not check the level itself, so both conditions have to
    // stand before it.
    const auto statement = [&](int level)
    {
        if (log::maxLevel() >= level && logger->isToBeLogged(level))
            logger->logForced(level, "gated", "line " + log::toString(++composed));
    };

    log::setMaxLevel(5);
    // Level 6 against a maximum of 5: neither a record nor the cost of composing one.
    statement(6);
    EXPECT_EQ(composed, 0);
    EXPECT_TRUE(sink.records.empty());

    log::setMaxLevel(6);
    statement(6);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].line, "line 1");
    EXPECT_EQ(sink.records[0].level, 6);
    EXPECT_EQ(sink.records[0].tag, "gated");
}

TEST_F(LogTest, GetLoggerIsStablePerTag)
{
    log::Logger* first = log::getLogger("stable");
    // The same tag from another buffer, a temporary string, finds the same logger: tags are
    // compared by content.
    EXPECT_EQ(log::getLogger(std::string("stable")), first);
    EXPECT_NE(log::getLogger("stable2"), first);

    // Eight threads ask for a tag that this test has not used before, so they may race to create
    // its logger; all must get the same one. Each thread writes to an element of its own, so the
    // vector needs no lock.
    std::vector<log::Logger*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = log::getLogger("concurrent"); });
    for (auto& t: threads)
        t.join();
    for (log::Logger* logger: seen)
        EXPECT_EQ(logger, seen[0]);
}

TEST_F(LogTest, FileSinkAppendsWholeLinesWithLevelAndTag)
{
    const std::string path = tempPath("log.txt");
    {
        // The temporary stream is closed at the end of this statement, so the line is in the file
        // before the sink opens it.
        std::ofstream(path) << "kept\n";
    }
    ASSERT_TRUE(log::setSinkToFile(path));
    log::Logger* logger = log::getLogger("file_tag");
    logger->logForced(6, "file_tag", "manager.cpp: first line");
    logger->logForced(1, "file_tag", "second");
    logger->logForced(12, "file_tag", "odd level");
    log::setSinkToStandardError(); //< Closes the file.

    const auto lines = readLines(path);
    // The line that was there and the three logged ones. Level 12 has no name and is shown as its
    // number.
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "kept") << "the file is appended to, not truncated";
    EXPECT_TRUE(LinePattern("TRACE", "file_tag", "manager\\.cpp: first line").matches(lines[1])) << lines[1];
    EXPECT_TRUE(LinePattern("ERROR", "file_tag", "second").matches(lines[2])) << lines[2];
    EXPECT_TRUE(LinePattern("12", "file_tag", "odd level").matches(lines[3])) << lines[3];
}

TEST_F(LogTest, FileSinkThatCannotOpenLeavesTheSinkUnchanged)
{
    RecordingSink sink;
    log::setSink(&sink);
    // tempPath() makes only the test's own directory, so the one named here is missing and the
    // open fails. The line logged next must still reach the recording sink.
    EXPECT_FALSE(log::setSinkToFile(tempPath("missing-directory/log.txt")));
    log::getLogger("unchanged")->logForced(3, "unchanged", "still here");
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].line, "still here");
}

TEST_F(LogTest, LineBreaksInTheTextDoNotSplitTheFormattedLine)
{
    RecordingSink sink;
    log::setSink(&sink);
    log::getLogger("escape")->logForced(6, "escape", "type=a\r\nforged line\x01\tend");
    ASSERT_EQ(sink.records.size(), 1u);
    const Record& record = sink.records[0];
    EXPECT_EQ(record.line, "type=a\r\nforged line\x01\tend") << "the sink gets the text unchanged";
    // Four backslashes in the source are two in the expression and match one in the line. The tab
    // stays as it is, while the carriage return, the line feed and the byte 1 are escaped. The
    // pattern ends in a line break because `formatted` includes the line's end.
    EXPECT_TRUE(
        LinePattern("TRACE", "escape", "type=a\\\\r\\\\nforged line\\\\x01\tend\n").matches(record.formatted))
        << record.formatted;
}

TEST_F(LogTest, TextThatIsNotWellFormedUtf8IsEscapedAndUtf8TextStaysReadable)
{
    struct Case
    {
        std::string text;
        std::string written;
        const char* reason;
    };
    // Bytes that are not part of a well-formed sequence are escaped one by one, and the ASCII
    // after them is kept: in "\xe2\x82x" the lead byte asks for two more bytes but only one
    // follows, so two bytes are escaped and the 'x' stays. Some well-formed characters are escaped
    // too, those that break lines or change the direction of text. Literals such as "a\xff" "b"
    // are split because a hex escape would take the 'b' as another digit.
    const Case cases[] = {
        {"Zone \xc3\x85", "Zone \xc3\x85", "a rule name with a letter beyond ASCII"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
            "two-, three- and four-byte sequences"},
        {"\xc2\xa0nbsp\xe2\x80\xa6", "\xc2\xa0nbsp\xe2\x80\xa6", "no-break space and ellipsis are text"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd", "the replacement character Qt puts for bad bytes"},
        {"a\xff"
         "b",
            "a\\xffb", "a byte that never starts a sequence"},
        {"\x80\xbf", "\\x80\\xbf", "continuation bytes without a lead"},
        {"\xc3", "\\xc3", "a lead byte at the end"},
        {"\xe2\x82x", "\\xe2\\x82x", "a sequence cut short by ASCII"},
        {"\xc3(", "\\xc3(", "a lead byte followed by ASCII keeps the ASCII"},
        {"\xc0\xaf", "\\xc0\\xaf", "overlong two-byte form of '/'"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", "overlong three-byte form"},
        {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf", "overlong four-byte form"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "a UTF-16 surrogate"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "above U+10FFFF"},
        {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80", "a five-byte form"},
        {"x\xc2\x85y", "x\\xc2\\x85y", "the C1 control NEL, a line break to some viewers"},
        {"x\xe2\x80\xa8y\xe2\x80\xa9", "x\\xe2\\x80\\xa8y\\xe2\\x80\\xa9", "line and paragraph separators"},
        {"del\x7f", "del\\x7f", "DEL"},
        {"DOOFTEN\xf0", "DOOFTEN\\xf0", "a preamble cut in a four-byte lead"},
        {"a\xe2\x80\xae"
         "b",
            "a\\xe2\\x80\\xaeb", "RIGHT-TO-LEFT OVERRIDE, U+202E"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
            "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad",
            "the other embeddings and overrides, U+202A..U+202D"},
        {"\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
            "\\xe2\\x81\\xa6x\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9", "the isolates, U+2066..U+2069"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
            "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
            "their neighbours U+2027, U+202F, U+2065, U+206A are shown"},
    };
    RecordingSink sink;
    log::setSink(&sink);
    for (const Case& c: cases)
    {
        sink.records.clear();
        log::getLogger("utf8")->logForced(6, "utf8", "<" + c.text + ">");
        ASSERT_EQ(sink.records.size(), 1u) << c.reason;
        EXPECT_EQ(sink.records[0].line, "<" + c.text + ">")
            << c.reason << ": the sink gets the text unchanged";
        // Stamp and thread number vary, so only the end of the line is compared, from the bracket
        // that closes the thread. A plain comparison is used because the texts hold characters
        // that mean something in a regular expression. The size is checked first, as the
        // subtraction would wrap around on a shorter line.
        const std::string& formatted = sink.records[0].formatted;
        const std::string expected = "] <" + c.written + ">\n";
        EXPECT_TRUE(formatted.size() >= expected.size()
            && formatted.compare(formatted.size() - expected.size(), expected.size(), expected) == 0)
            << c.reason << ": " << formatted;
    }
}

TEST_F(LogTest, ContextScopeNamesWhatTheLinesOfItsThreadAreAbout)
{
    RecordingSink sink;
    log::setSink(&sink);
    log::Logger* logger = log::getLogger("context");
    logger->logForced(6, "context", "before");
    {
        const log::ContextScope camera("10.0.0.5:80");
        logger->logForced(6, "context", "outer");
        {
            // The inner scope replaces the outer one while it lives; when its block ends, the
            // outer context is back. The line break in it reaches the sink unchanged and is
            // escaped in the formatted line only.
            const log::ContextScope inner("cam\n2");
            logger->logForced(6, "context", "inner");
        }
        logger->logForced(6, "context", "outer again");
        // Joined while the outer scope is still alive, so the empty context of this line shows
        // that a scope holds for its own thread, not that it had ended.
        std::thread([logger] { logger->logForced(6, "context", "another thread"); }).join();
    }
    logger->logForced(6, "context", "after");

    struct Expected
    {
        const char* line;
        const char* context;
        const char* formattedContext; //< As the formatted line shows it, a regular expression.
    };
    const Expected expected[] = {
        {"before", "", ""},
        {"outer", "10.0.0.5:80", "\\[10\\.0\\.0\\.5:80\\] "},
        {"inner", "cam\n2", "\\[cam\\\\n2\\] "},
        {"outer again", "10.0.0.5:80", "\\[10\\.0\\.0\\.5:80\\] "},
        {"another thread", "", ""},
        {"after", "", ""},
    };
    // Checked before the loop, which indexes the records by the rows of the table.
    ASSERT_EQ(sink.records.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        const Record& record = sink.records[i];
        EXPECT_EQ(record.line, expected[i].line);
        EXPECT_EQ(record.context, expected[i].context) << record.line;
        EXPECT_TRUE(LinePattern(
            "TRACE", "context", std::string(expected[i].formattedContext) + expected[i].line + "\n")
                        .matches(record.formatted))
            << record.formatted;
    }
}

TEST_F(LogTest, RateBoundAdmitsABurstPerTagAndCountsLongLinesByTheirLength)
{
    // One line a second refills nothing while a case runs; each case has a fresh tag.
    log::setRateBound({1, 10});
    struct Case
    {
        std::size_t textLength;
        std::size_t admitted;
        const char* reason;
    };
    // A line costs one unit for each 256 bytes begun, out of a burst of 10. A text of 400 bytes
    // costs 2, so 10 / 2 = 5 lines pass; 1000 bytes cost 4, so 2 pass and the 2 units left over
    // are not enough for a third. 5000 bytes would cost 20, more than there can ever be, so the
    // cost stops at the whole burst and one line passes.
    const Case cases[] = {
        {100, 10, "short lines: the burst"},
        {400, 5, "lines of 257 to 512 bytes count twice"},
        {1000, 2, "lines of 769 to 1024 bytes count four times"},
        {5000, 1, "a line longer than the whole burst takes all of it"},
    };
    RecordingSink sink;
    log::setSink(&sink);
    for (const Case& c: cases)
    {
        sink.records.clear();
        // The tag is built from the length, as in "bound100"; that one is used again at the end of
        // the test.
        const std::string tag = "bound" + std::to_string(c.textLength);
        log::Logger* logger = log::getLogger(tag);
        for (int i = 0; i < 30; ++i)
            logger->logForced(6, tag, std::string(c.textLength, 'x'));
        EXPECT_EQ(sink.records.size(), c.admitted) << c.reason;
    }

    // A tag whose burst is spent leaves the others alone.
    sink.records.clear();
    log::getLogger("bound_fresh")->logForced(6, "bound_fresh", "still written");
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].line, "still written");

    // Switching the bound off does not clear the counts of lines already dropped, which the last
    // step here relies on.
    log::setRateBound({0, 0});
    sink.records.clear();
    for (int i = 0; i < 30; ++i)
        log::getLogger("unbounded")->logForced(6, "unbounded", "unbounded");
    EXPECT_EQ(sink.records.size(), 30u) << "0 switches the bound off";
    sink.records.clear();
    // The first case sent 30 lines under this tag and 10 passed, so 20 are still to be reported.
    // The next line that is let through brings the report along, ahead of itself.
    log::getLogger("bound100")->logForced(6, "bound100", "after drops");
    ASSERT_EQ(sink.records.size(), 2u) << "the count, then the line";
    EXPECT_EQ(sink.records[0].line.rfind("Log flood: 20 lines dropped", 0), 0u) << sink.records[0].line;
    EXPECT_EQ(sink.records[0].level, log::kLevelWarning);
    EXPECT_EQ(sink.records[1].line, "after drops");
}

TEST_F(LogTest, EachContextHasABoundOfItsOwnAndItsFloodLineNamesIt)
{
    // One line a second refills nothing while the flood runs; the tag itself is unbounded.
    log::setRateBound({0, 0, 1, 10});
    RecordingSink sink;
    log::setSink(&sink);
    log::Logger* logger = log::getLogger("per_context");
    // An empty context means no ContextScope at all, not a scope with an empty name.
    const auto write = [&](std::string_view context, const std::string& line)
    {
        if (context.empty())
        {
            logger->logForced(6, "per_context", line);
            return;
        }
        const log::ContextScope scope(context);
        logger->logForced(6, "per_context", line);
    };

    // A floods, B and the lines of no context go on beside it.
    int attemptedOfA = 0;
    for (int i = 0; i < 30; ++i)
    {
        write("10.0.0.1:80", "flood " + std::to_string(i));
        ++attemptedOfA;
        // At i = 0, 5, 10, 15, 20 and 25: six lines, within the burst of 10 that this context has
        // for itself.
        if (i % 5 == 0)
            write("10.0.0.2:80", "quiet " + std::to_string(i));
        write("", "plugin " + std::to_string(i));
    }
    std::map<std::string, int> written;
    for (const Record& record: sink.records)
        ++written[record.context];
    EXPECT_EQ(written["10.0.0.1:80"], 10) << "the flooding context: its burst";
    EXPECT_EQ(written["10.0.0.2:80"], 6) << "the other context loses nothing";
    EXPECT_EQ(written[""], 30) << "lines of no context have the tag's bound only";

    // A's next line that its bound lets through comes after the count of what it lost, in A's
    // context and naming it; B's lines carry no count.
    std::size_t before = sink.records.size();
    // Attempts made while the bound still holds are dropped as well and have to be counted. The
    // wait ends with the first one let through, which adds two records at once: the count and the
    // line.
    ASSERT_TRUE(waitFor(
        [&]
        {
            write("10.0.0.1:80", "after the flood");
            ++attemptedOfA;
            return sink.records.size() > before;
        },
        10s, 20ms));
    ASSERT_EQ(sink.records.size(), before + 2);
    const Record& count = sink.records[before];
    EXPECT_EQ(count.context, "10.0.0.1:80");
    EXPECT_EQ(count.level, log::kLevelWarning);
    // Of all attempts, the 10 of the burst and the one just let through were written; the rest
    // were lost. After 30 flood lines and 20 further attempts that is 50 - 11 = 39.
    EXPECT_EQ(count.line,
        "Log flood: " + std::to_string(attemptedOfA - 11)
            + " lines dropped of 10.0.0.1:80 (the bound of each camera is 1 lines of 256 bytes a second, "
              "bursts of 10)");
    EXPECT_TRUE(LinePattern("WARNING", "per_context",
        "\\[10\\.0\\.0\\.1:80\\] Log flood: [0-9]+ lines dropped of "
        "10\\.0\\.0\\.1:80 .*\n")
                    .matches(count.formatted))
        << count.formatted;
    EXPECT_EQ(sink.records[before + 1].line, "after the flood");
    // Checked over all records so far, so a count that turned up under the other context or under
    // none would be found.
    for (const Record& record: sink.records)
    {
        if (record.context != "10.0.0.1:80")
        {
            EXPECT_EQ(record.line.find("Log flood"), std::string::npos)
                << record.context << ": " << record.line;
        }
    }

    // The tag's bound holds over all of its contexts together.
    log::setRateBound({1, 10, 1000, 1000});
    sink.records.clear();
    log::Logger* shared = log::getLogger("shared_tag");
    for (int i = 0; i < 8; ++i)
    {
        for (const char* context: {"10.0.0.3:80", "10.0.0.4:80"})
        {
            const log::ContextScope scope(context);
            shared->logForced(6, "shared_tag", "line");
        }
    }
    // Each context could take 1000 lines, so only the tag's burst can stop any. The 6 dropped
    // lines leave no record here, because no later line is let through to bring their count.
    EXPECT_EQ(sink.records.size(), 10u) << "16 lines of two contexts against a tag's burst of 10";
}

// A rotation that renames the file (logrotate without copytruncate) or removes it: the lines
// that follow go to a new file at the path, none is lost.
TEST_F(LogTest, LogFileMovedOrRemovedIsOpenedAnewAtItsPath)
{
    // Without a rate bound each missing line must be the fault of the reopening, which is what the
    // count at the end tests.
    log::setRateBound({0, 0, 0, 0});
    // A fixed mask makes the file mode below independent of the environment: 0640 passes a mask of
    // 022 unchanged, while a file asked for with 0666 would come out as 0644.
    const mode_t savedMask = ::umask(022);
    struct Case
    {
        const char* name;
        bool removed; //< Else renamed.
        // Named relative to the working directory, which the host changes afterwards.
        bool relative = false;
    };
    // The working directory comes back also when a case fails half-way.
    struct WorkingDirectory
    {
        std::filesystem::path saved = std::filesystem::current_path();
        ~WorkingDirectory() { std::filesystem::current_path(saved); }
    } const workingDirectory;
    for (const Case& c: {Case{"renamed", false}, Case{"removed", true}, Case{"relative", false, true}})
    {
        const std::string path = tempPath(std::string(c.name) + ".log");
        const std::string moved = path + ".moved";
        const std::string elsewhere = tempPath("elsewhere");
        if (c.relative)
        {
            // The file is named by its bare name from its own directory, then the process moves
            // elsewhere. Opening that bare name again would now create a file in the wrong place,
            // which is looked for at the end of the case.
            std::filesystem::current_path(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(log::setSinkToFile(std::string(c.name) + ".log"));
            std::filesystem::create_directories(elsewhere);
            std::filesystem::current_path(elsewhere);
        }
        else
        {
            ASSERT_TRUE(log::setSinkToFile(path));
        }
        log::Logger* logger = log::getLogger("reopen");
        // Numbers the lines and counts them at the same time, so that a lost, doubled or misplaced
        // line shows.
        int n = 0;
        logger->logForced(6, "reopen", "line " + std::to_string(n++));
        if (c.removed)
        {
            // Kept readable through a second name, as a reader holding it open would.
            ASSERT_EQ(::link(path.c_str(), moved.c_str()), 0);
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        else
        {
            ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
        }
        // The path is checked at most once a second: the lines meanwhile go to the old file.
        ASSERT_TRUE(waitFor(
            [&]
            {
                logger->logForced(6, "reopen", "line " + std::to_string(n++));
                return std::filesystem::exists(path);
            },
            10s, 10ms))
            << c.name;
        // A second line for the new file, after the one whose writing brought it back; hence at
        // least two lines are expected in it.
        logger->logForced(6, "reopen", "line " + std::to_string(n++));
        log::setSinkToStandardError();

        // The old file's lines followed by the new file's must be 0 to n - 1 without a gap.
        std::vector<std::string> lines = readLines(moved);
        const std::vector<std::string> newLines = readLines(path);
        EXPECT_GE(newLines.size(), 2u) << c.name << ": the lines after the check";
        lines.insert(lines.end(), newLines.begin(), newLines.end());
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(n)) << c.name;
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(LinePattern("TRACE", "reopen", "line " + std::to_string(i)).matches(lines[i]))
                << lines[i];
        struct stat status = {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u) << c.name;
        EXPECT_FALSE(std::filesystem::exists(elsewhere + "/" + c.name + ".log"))
            << "reopened in the new directory";
        // The next case starts from the original directory; the object above covers the ways out
        // that skip this line.
        std::filesystem::current_path(workingDirectory.saved);
    }
    ::umask(savedMask);
}

TEST_F(LogTest, LogFileSizeBoundRotatesToOneOlderFile)
{
    // The lines must be dropped by rotation alone, not by the rate bound.
    log::setRateBound({0, 0, 0, 0});
    const mode_t savedMask = ::umask(022);
    struct Case
    {
        const char* name;
        std::uint64_t bound;
        std::size_t textLength;
        std::size_t existingBytes; //< Already in the file when it is opened.
        int lines;
    };
    // With a bound of 4096, 200 lines of more than 100 bytes make over 20000 bytes and need
    // several rotations. With a bound of 50 no line fits, so each line gets a file of its own.
    const Case cases[] = {
        {"many lines a file", 4096, 100, 0, 200},
        {"a file already past the bound is rotated at the first line", 4096, 100, 10000, 3},
        {"a line longer than the bound: one line a file, written whole", 50, 100, 0, 5},
    };
    for (const Case& c: cases)
    {
        const std::string path = tempPath("bounded.log");
        // All cases use the same path, so what the case before left must go, the rotated file
        // included.
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".1");
        if (c.existingBytes)
            std::ofstream(path, std::ios::binary) << std::string(c.existingBytes - 1, 'o') << '\n';
        // Set before the file is opened, so that the bound already holds for the first line
        // written to it.
        log::setFileSizeBound(c.bound);
        ASSERT_TRUE(log::setSinkToFile(path));
        log::Logger* logger = log::getLogger("bounded");
        const std::string filler(c.textLength, 'x');
        for (int n = 0; n < c.lines; ++n)
            logger->logForced(6, "bounded", "n" + std::to_string(n) + " " + filler);
        log::setSinkToStandardError();
        // Put back here because the fixture does not do it.
        log::setFileSizeBound(log::kDefaultFileSizeBound);

        EXPECT_FALSE(std::filesystem::exists(path + ".2")) << c.name;
        std::vector<std::string> lines;
        // The older file comes first, so that the lines of both together are in the order of
        // writing.
        for (const std::string& file: {path + ".1", path})
        {
            ASSERT_TRUE(std::filesystem::exists(file)) << c.name << ": " << file;
            const auto size = std::filesystem::file_size(file);
            const auto fileLines = readLines(file);
            // A file of one line may exceed the bound, since a line is not split over two files.
            // With more than one line in it, rotation should have come in time.
            if (fileLines.size() > 1)
            {
                EXPECT_LE(size, c.bound) << c.name << ": " << file;
            }
            EXPECT_GE(fileLines.size(), 1u) << c.name << ": " << file;
            struct stat status = {};
            ASSERT_EQ(::stat(file.c_str(), &status), 0);
            // The file that was there before was made by this test's own stream and keeps its mode
            // when it is renamed, so the mode is checked only for files the log created.
            if (file == path || !c.existingBytes)
            {
                EXPECT_EQ(status.st_mode & 0777, 0640u) << c.name << ": " << file;
            }
            lines.insert(lines.end(), fileLines.begin(), fileLines.end());
        }
        if (c.existingBytes)
        {
            // The file found was rotated whole before the first line.
            ASSERT_EQ(lines.front(), std::string(c.existingBytes - 1, 'o')) << c.name;
            // With the old content taken off, all the new lines must be there: three short ones
            // are far below the bound and cause no further rotation.
            lines.erase(lines.begin());
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines)) << c.name;
        }
        // The newest lines, in order, up to the last one written: one older file only.
        ASSERT_FALSE(lines.empty());
        std::vector<std::string> number;
        const LinePattern pattern("TRACE", "bounded", "n([0-9]+) x+");
        ASSERT_TRUE(pattern.matches(lines.front(), &number)) << c.name << ": " << lines.front();
        // Where the kept lines start depends on the rotations, so it is read from the first one;
        // from there on each number must be one higher. With a bound of 50, five lines leave n3
        // and n4, one in each file, and the start is 3.
        int expected = std::stoi(number.at(0));
        // The 200 lines cannot fit into two files of 4096 bytes, so the first of them must be
        // gone. The short cases are exempt, as three lines may all be kept.
        EXPECT_TRUE(c.lines < 20 || expected > 0) << c.name << ": older files are dropped";
        for (const std::string& line: lines)
        {
            ASSERT_TRUE(pattern.matches(line, &number)) << c.name << ": " << line;
            EXPECT_EQ(std::stoi(number.at(0)), expected++) << c.name;
        }
        EXPECT_EQ(expected, c.lines) << c.name << ": the last line is in the file";
    }
    ::umask(savedMask);
}

TEST_F(LogTest, FloodKeepsToTheBoundAndTheNextLineSaysHowManyWereDropped)
{
    constexpr int kPerSecond = 20;
    constexpr int kBurst = 50;
    log::setRateBound({kPerSecond, kBurst});
    const std::string path = tempPath("flood.txt");
    ASSERT_TRUE(log::setSinkToFile(path));
    log::Logger* logger = log::getLogger("flood");

    // Four threads flood the tag, as a camera's I/O thread and others would.
    std::atomic<long long> attempted{0};
    // Taken before the threads start, so the time measured is not shorter than the flood and the
    // upper limit computed from it is not too strict.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int n = 0; n < 5000; ++n)
                {
                    logger->logForced(6, "flood", "flood line");
                    ++attempted;
                }
            });
    }
    for (auto& thread: threads)
        thread.join();
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The file is read while the log still has it open. This works because a line is in the file
    // by the time logForced returns.
    const std::size_t floodLines = readLines(path).size();
    EXPECT_GE(floodLines, std::size_t{kBurst});
    // Lines let through, and the counts of dropped ones (one a second at most).
    EXPECT_LE(static_cast<double>(floodLines), kBurst + kPerSecond * floodSeconds + 1 + (floodSeconds + 1))
        << "lines written during a flood of " << floodSeconds << " s";

    // After the flood a line is written again; once a second has passed since the count
    // written during the flood, the next line comes after the count of the rest.
    const LinePattern countLine("WARNING", "flood",
        "Log flood: ([0-9]+) lines dropped \\(the bound is 20 lines of 256 bytes a second, bursts of 50\\)");
    const LinePattern probeLine("TRACE", "flood", "after the flood");
    std::vector<std::string> lines;
    // Waits until the file ends in a count followed by a probe line. At that point no dropped line
    // is left unreported, which the balance below needs. More than two lines must have been added,
    // so the first count and probe after the flood do not end the wait on their own. The size is
    // tested first because the indexing needs two lines.
    ASSERT_TRUE(waitFor(
        [&]
        {
            logger->logForced(6, "flood", "after the flood");
            ++attempted;
            lines = readLines(path);
            return lines.size() >= 2 && probeLine.matches(lines.back())
                && countLine.matches(lines[lines.size() - 2]) && lines.size() > floodLines + 2;
        }));
    log::setSinkToStandardError();

    long long written = 0;
    long long dropped = 0;
    int counts = 0;
    for (const std::string& line: lines)
    {
        std::vector<std::string> count;
        if (countLine.matches(line, &count))
        {
            ++counts;
            dropped += std::stoll(count.at(0));
        }
        else
        {
            ++written;
            EXPECT_TRUE(LinePattern("TRACE", "flood", "(flood line|after the flood)").matches(line)) << line;
        }
    }
    // Holds because the last line in the file is a probe that was let through, with the count of
    // all earlier losses just before it.
    EXPECT_EQ(written + dropped, attempted.load()) << "every line is written or counted";
    EXPECT_LE(counts, 2 + floodSeconds) << "one count a second at most";
}

TEST_F(LogTest, EachLineNamesTheThreadThatWroteIt)
{
    const std::string path = tempPath("threads-and-fork.txt");
    ASSERT_TRUE(log::setSinkToFile(path));
    log::Logger* logger = log::getLogger("thread_id");
    logger->logForced(6, "thread_id", "main");
    // Set inside the other thread and read after join(), so it needs no lock.
    pid_t other = 0;
    std::thread(
        [&]
        {
            other = ::gettid();
            logger->logForced(6, "thread_id", "other");
        })
        .join();
    // The forked child's one thread has an id of its own, although this thread wrote before.
    const pid_t child = ::fork();
    if (child == 0)
    {
        logger->logForced(6, "thread_id", "child");
        // Leaves at once, without the exit handlers; otherwise the child would go on through the
        // test program as a second copy of it.
        std::_Exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    // The child's line is complete once it has been waited for, so the next line of this process
    // cannot race with it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    logger->logForced(6, "thread_id", "main again");
    log::setSinkToStandardError();

    // Looked up by the text of the line, so the test depends on who wrote a line and not on the
    // order in the file. Both lines of the main thread must carry the same id, before and after
    // the fork.
    const std::map<std::string, pid_t> expected = {
        {"main", ::gettid()}, {"other", other}, {"child", child}, {"main again", ::gettid()}};
    const LinePattern pattern("TRACE", "thread_id", "(main|other|child|main again)");
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line: lines)
    {
        std::vector<std::string> name;
        ASSERT_TRUE(pattern.matches(line, &name)) << line;
        // The brackets and the blank keep a number from matching as a part of a longer one.
        const std::string id = "[" + std::to_string(expected.at(name.at(0))) + "] ";
        EXPECT_NE(line.find(id), std::string::npos) << line << " should carry " << id;
    }
}

TEST_F(LogTest, ManyThreadsWriteOnlyWholeLines)
{
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 400;
    // The pattern below asks for exactly 300 of these, so a line torn or mixed with another one
    // does not match. The two lengths have to be changed together.
    const std::string payload(300, 'x');

    // Writes one byte at a time, so that unserialised writers would interleave.
    class BytewiseSink: public log::Sink
    {
    public:
        void write(const log::Record& record) override
        {
            for (const char c: record.formatted)
                text.push_back(c);
        }
        std::string text;
    };
    BytewiseSink bytewise;
    const std::string filePath = tempPath("threads.txt");
    log::setRateBound({0, 0}); //< Every line must arrive.

    // A way to send the lines somewhere and a way to get them back; the checks in the loop are the
    // same for both.
    struct Target
    {
        const char* name;
        std::function<void()> install;
        std::function<std::vector<std::string>()> lines;
    };
    const Target targets[] = {
        {"file", [&] { ASSERT_TRUE(log::setSinkToFile(filePath)); }, [&] { return readLines(filePath); }},
        {"custom sink", [&] { log::setSink(&bytewise); },
            [&]
            {
                // Goes through a file so that readLines() splits the text and marks an unfinished
                // last line just as it does for the file sink.
                const std::string path = tempPath("bytewise.txt");
                std::ofstream(path, std::ios::binary) << bytewise.text;
                return readLines(path);
            }},
    };
    const LinePattern pattern("DEBUG", "threads", "t([0-9]+) n([0-9]+) x{300}");

    for (const Target& target: targets)
    {
        target.install();
        // Holds the threads back until all of them exist. Otherwise the first could be done before
        // the last has started, and little would overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    while (!go.load())
                        std::this_thread::yield();
                    log::Logger* logger = log::getLogger("threads");
                    for (int n = 0; n < kLinesPerThread; ++n)
                    {
                        logger->logForced(
                            4, "threads", "t" + std::to_string(t) + " n" + std::to_string(n) + " " + payload);
                    }
                });
        }
        go = true;
        for (auto& thread: threads)
            thread.join();
        // Takes the target out of use before its lines are read.
        log::setSinkToStandardError();

        const auto lines = target.lines();
        // 8 * 400 = 3200 lines; fewer would mean that some were lost or run together.
        ASSERT_EQ(lines.size(), std::size_t{kThreads * kLinesPerThread}) << target.name;
        // A thread seen for the first time starts at 0, the default value of the map. Lines of
        // different threads may come in any order, but the numbers of each must go up by one.
        std::map<int, int> nextPerThread;
        for (const std::string& line: lines)
        {
            std::vector<std::string> match;
            ASSERT_TRUE(pattern.matches(line, &match)) << target.name << ": " << line;
            ASSERT_EQ(match.size(), 2u);
            const int t = std::stoi(match[0]);
            ASSERT_EQ(std::stoi(match[1]), nextPerThread[t]++)
                << target.name << ": lines of one thread keep their order";
        }
    }
}

TEST_F(LogDeathTest, LineFromAStaticDestructorAtExitIsWritten)
{
    GTEST_FLAG_SET(death_test_style, "fast"); //< The forked child shares the parent's paths.
    struct Case
    {
        const char* name;
        bool toFile;
    };
    for (const Case c: {Case{"standard error", false}, Case{"file", true}})
    {
        const std::string path = tempPath(std::string("exit-") + (c.toFile ? "file" : "stderr"));
        // The child leaves through std::exit, because static destructors run there and not in
        // _Exit. Exit code 2 tells a file that could not be opened from a clean end.
        EXPECT_EXIT(
            {
                struct LogsOnDestruction
                {
                    // Static objects are destroyed in the reverse order of their construction.
                    // This one is built before setSinkToFile is called, so it goes after any
                    // static object which that call may set up, and its line comes at a late
                    // moment of the exit.
                    ~LogsOnDestruction()
                    {
                        log::getLogger("at_exit")->logForced(6, "at_exit", "from a static destructor");
                    }
                };
                static LogsOnDestruction logsOnDestruction;
                if (c.toFile && !log::setSinkToFile(path))
                    std::_Exit(2);
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            c.toFile ? "" : "TRACE +at_exit \\[[0-9]+\\] from a static destructor")
            << c.name;
        if (c.toFile)
        {
            // Read by the parent after the child has ended, so the line must have reached the file
            // during the exit.
            const auto lines = readLines(path);
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_TRUE(LinePattern("TRACE", "at_exit", "from a static destructor").matches(lines[0]))
                << lines[0];
        }
    }
}

TEST(LogToString, ConvertsPiecesAsDeclared)
{
    struct Case
    {
        std::string actual;
        std::string expected;
        const char* reason;
    };
    // Strings with a zero byte inside are given with their length, as the literal alone would end
    // there. The rows show the difference: a QByteArray is cut at its first zero byte, a
    // std::string is kept whole. LLONG_MIN has no positive counterpart, so a conversion that
    // negates first would overflow on it.
    const Case cases[] = {
        {log::toString(QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")), "caf\xc3\xa9 \xe2\x82\xac",
            "QString as UTF-8"},
        {log::toString(QByteArray("abc\0def", 7)), "abc", "byte array up to its first zero byte"},
        {log::toString(QByteArray("\xff\x01raw", 5)), "\xff\x01raw", "byte array without zero: all bytes"},
        {log::toString(QByteArray("\0x", 2)), "", "byte array starting with zero"},
        {log::toString(QByteArray()), "", "null byte array"},
        {log::toString(std::string("a\0b", 3)), std::string("a\0b", 3), "std::string kept whole"},
        {log::toString(std::string_view("view")), "view", "string_view"},
        {log::toString("literal"), "literal", "C string"},
        {log::toString(static_cast<const char*>(nullptr)), "", "null C string"},
        {log::toString('x'), "x", "char as a character"},
        {log::toString(-42), "-42", "negative int"},
        {log::toString(LLONG_MIN), "-9223372036854775808", "smallest long long"},
        {log::toString(ULLONG_MAX), "18446744073709551615", "largest unsigned long long"},
        {log::toString(4096u), "4096", "unsigned"},
        {log::toString(-7L), "-7", "long"},
    };
    for (const Case& c: cases)
        EXPECT_EQ(c.actual, c.expected) << c.reason;
}

TEST(PrintPrefix, IsTheFileNameAndAColon)
{
    struct Case
    {
        const char* path;
        std::string expected;
        const char* reason;
    };
    // What follows the last slash is kept, dots included. A path that ends in a slash has nothing
    // there and gives only ": ", as do the empty and the null path.
    const Case cases[] = {
        {"/work/src/vek/mediaserver_plugins/metadata/vca/manager.cpp", "manager.cpp: ", "absolute path"},
        {"src/manager.cpp", "manager.cpp: ", "relative path"},
        {"manager.cpp", "manager.cpp: ", "bare file name"},
        {"./a.b.cpp", "a.b.cpp: ", "dotted name"},
        {"dir/", ": ", "no file name"},
        {"", ": ", "empty path"},
        {nullptr, ": ", "null path"},
    };
    for (const Case& c: cases)
        EXPECT_EQ(vek::kit::printPrefix(c.path), c.expected) << c.reason;
}

TEST(ElapsedTimer, NotStartedAndStoppedReportNothing)
{
    ElapsedTimerThreadSafe timer;
    EXPECT_FALSE(timer.isStarted());
    EXPECT_EQ(timer.elapsedSinceStart(), 0ms);
    // An elapsed time of 0 would satisfy a limit of 0, so this shows that the running state is
    // asked for as well and not the time alone.
    EXPECT_FALSE(timer.hasExpiredSinceStart(0ms)) << "not running: never expired";

    timer.start();
    // Lets some time add up first, so that the 0 after stop() is a change and not just a very
    // short run.
    ASSERT_TRUE(waitFor([&] { return timer.elapsedSinceStart() >= 5ms; }));
    timer.stop();
    EXPECT_FALSE(timer.isStarted());
    EXPECT_EQ(timer.elapsedSinceStart(), 0ms);
    EXPECT_FALSE(timer.hasExpiredSinceStart(0ms));
}

TEST(ElapsedTimer, RunsFromStartAndExpiresAtTheDuration)
{
    ElapsedTimerThreadSafe timer;
    timer.start();
    EXPECT_TRUE(timer.isStarted());
    EXPECT_TRUE(timer.hasExpiredSinceStart(0ms)) << "elapsed >= 0 as soon as it runs";
    // An hour is far beyond what the test can take, so a slow machine does not upset the check.
    EXPECT_FALSE(timer.hasExpiredSinceStart(1h));

    ASSERT_TRUE(waitFor([&] { return timer.hasExpiredSinceStart(50ms); }));
    EXPECT_GE(timer.elapsedSinceStart(), 50ms);
    EXPECT_LT(timer.elapsedSinceStart(), 1h);
}

TEST(ElapsedTimer, StartAgainRestartsFromZero)
{
    ElapsedTimerThreadSafe timer;
    timer.start();
    // The first run must reach the limit that is used after the restart. A start() without effect
    // on a running timer would then leave at least 300 ms on it and fail the checks below.
    ASSERT_TRUE(waitFor([&] { return timer.elapsedSinceStart() >= 300ms; }));
    timer.start();
    EXPECT_TRUE(timer.isStarted());
    EXPECT_LT(timer.elapsedSinceStart(), 300ms);
    EXPECT_FALSE(timer.hasExpiredSinceStart(300ms));
}

TEST(ElapsedTimer, StartFromAGivenTimeCountsFromThatTime)
{
    ElapsedTimerThreadSafe timer;
    // Taken before the timer starts, so the time that passes in between can only add to the 5 s.
    const auto now = std::chrono::steady_clock::now();
    timer.start(now - 5s);
    EXPECT_TRUE(timer.isStarted());
    EXPECT_GE(timer.elapsedSinceStart(), 5s);
    EXPECT_TRUE(timer.hasExpiredSinceStart(5000ms));
    timer.start(now + 1h); //< A time ahead of the clock counts as no time yet.
    // Asked for in nanoseconds, because rounding to milliseconds could hide a small difference
    // from 0.
    EXPECT_EQ(timer.elapsedSinceStartExact(), 0ns);
    EXPECT_FALSE(timer.hasExpiredSinceStart(1ms));
}

TEST(ElapsedTimer, CopyKeepsTheStartAndState)
{
    ElapsedTimerThreadSafe running;
    running.start();
    // Gives the original an age, by which a copy that began anew would be found out.
    ASSERT_TRUE(waitFor([&] { return running.hasExpiredSinceStart(20ms); }));

    const ElapsedTimerThreadSafe copy(running);
    EXPECT_TRUE(copy.hasExpiredSinceStart(20ms)) << "the copy has the original's start";

    ElapsedTimerThreadSafe assigned;
    assigned = running;
    EXPECT_TRUE(assigned.hasExpiredSinceStart(20ms));

    running.stop();
    EXPECT_TRUE(copy.isStarted()) << "the copy is independent of the original";
    // Assigns a stopped timer to a running one: the stopped state must be taken over too, not only
    // a start time.
    assigned = running;
    EXPECT_FALSE(assigned.isStarted());
}

TEST(ElapsedTimer, ReadersOnOtherThreadsNeverSeeAnImpossibleTime)
{
    ElapsedTimerThreadSafe timer;
    std::atomic<bool> done{false};
    // Switches between running and stopped as fast as it can, so that the reads below often fall
    // into the middle of a change.
    std::thread writer(
        [&]
        {
            while (!done.load())
            {
                timer.start();
                timer.stop();
            }
        });
    // Counted and reported once at the end; a check in each of the 200000 rounds could flood the
    // output.
    long long impossible = 0;
    for (int i = 0; i < 200000; ++i)
    {
        const auto elapsed = timer.elapsedSinceStart();
        if (elapsed < 0ms || elapsed > 1h)
            ++impossible;
        // The timer has only just been started each time, so an hour can have expired only in a
        // reading pieced together from two states.
        if (timer.hasExpiredSinceStart(1h))
            ++impossible;
    }
    // The writer has to be told to stop before join(), which would otherwise wait forever.
    done = true;
    writer.join();
    EXPECT_EQ(impossible, 0) << "a start or stop racing a read gave a negative or huge time";
}

} // namespace
