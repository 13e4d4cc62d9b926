#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <regex.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vek/kit/print_prefix.h>
#include <vek/utils/elapsed_timer_thread_safe.h>
#include <vek/utils/log.h>

namespace {

using namespace std::chrono_literals;
namespace log = vek::utils::log;
using vek::utils::ElapsedTimerThreadSafe;

// Polls `condition` until it holds or `timeout` has passed.
template<class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> readLines(const std::string& path)
{
    std::string content;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    {
        char chunk[4096];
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
    LinePattern(const std::string& level, const std::string& tag, const std::string& text)
    {
        const std::string pattern = "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
            + level + " +" + tag + " \\[[0-9]+\\] " + text + "$";
        m_valid = regcomp(&m_regex, pattern.c_str(), REG_EXTENDED) == 0;
    }
    LinePattern(const LinePattern&) = delete;
    LinePattern& operator=(const LinePattern&) = delete;
    ~LinePattern()
    {
        if (m_valid)
            regfree(&m_regex);
    }

    // True when `line` matches; `groups` receives the parenthesised parts.
    bool matches(const std::string& line, std::vector<std::string>* groups = nullptr) const
    {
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

struct Record
{
    int level;
    std::string tag;
    std::string line;
    std::string formatted;
};

class RecordingSink: public log::Sink
{
public:
    void write(int level, std::string_view tag, std::string_view line, std::string_view formatted) override
    {
        // No lock of its own: the library serialises the sink.
        records.push_back({level, std::string(tag), std::string(line), std::string(formatted)});
    }

    std::vector<Record> records;
};

// Restores the default sink and level after each logging test.
class LogTest: public testing::Test
{
protected:
    void SetUp() override { m_savedLevel = log::maxLevel(); }

    void TearDown() override
    {
        log::setSinkToStandardError();
        log::setMaxLevel(m_savedLevel);
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }

    std::string tempPath(const std::string& name)
    {
        if (m_directory.empty())
        {
            char pattern[] = "/tmp/utils_test_XXXXXX";
            m_directory = mkdtemp(pattern);
        }
        return m_directory + "/" + name;
    }

private:
    int m_savedLevel = log::kLevelInfo;
    std::string m_directory;
};

using LogDeathTest = LogTest;

// No fixture: the re-executed child must not read the level before the variable is set.
TEST(LogEnvironmentDeathTest, MaxLevelComesFromTheEnvironmentWhenItIsANumber)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); //< A fresh process that has not read it yet.
    struct Case
    {
        const char* value; //< Null: unset.
        int expected;
        const char* reason;
    };
    const Case cases[] = {
        {nullptr, log::kLevelInfo, "unset gives the default"},
        {"6", 6, "a number"},
        {"0", 0, "zero switches logging off"},
        {"", log::kLevelInfo, "empty is not a number"},
        {"abc", log::kLevelInfo, "not a number"},
        {"5x", log::kLevelInfo, "trailing garbage"},
        {"99999999999999999999", log::kLevelInfo, "out of range"},
    };
    for (const Case& c: cases)
    {
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("VEK_LOG_LEVEL", c.value, 1);
                else
                    unsetenv("VEK_LOG_LEVEL");
                std::_Exit(log::maxLevel());
            },
            testing::ExitedWithCode(c.expected), "")
            << c.reason;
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
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            setenv("VEK_LOG_FILE", path.c_str(), 1);
            log::getLogger("env")->logForced(log::kLevelInfo, "env", "to the named file");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream file(path);
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string text = contents.str();
    EXPECT_NE(text.find("env ["), std::string::npos) << text;
    EXPECT_NE(text.find("to the named file"), std::string::npos) << text;
    std::remove(path.c_str());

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
    const auto statement = [&](int level)
    {
        if (log::maxLevel() >= level && logger->isToBeLogged(level))
            logger->logForced(level, "gated", "line " + log::toString(++composed));
    };

    log::setMaxLevel(5);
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
    EXPECT_EQ(log::getLogger(std::string("stable")), first);
    EXPECT_NE(log::getLogger("stable2"), first);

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
        std::ofstream(path) << "kept\n";
    }
    ASSERT_TRUE(log::setSinkToFile(path));
    log::Logger* logger = log::getLogger("file_tag");
    logger->logForced(6, "file_tag", "manager.cpp: first line");
    logger->logForced(1, "file_tag", "second");
    logger->logForced(12, "file_tag", "odd level");
    log::setSinkToStandardError(); //< Closes the file.

    const auto lines = readLines(path);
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
    EXPECT_TRUE(
        LinePattern("TRACE", "escape", "type=a\\\\r\\\\nforged line\\\\x01\tend\n").matches(record.formatted))
        << record.formatted;
}

TEST_F(LogTest, ManyThreadsWriteOnlyWholeLines)
{
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 400;
    const std::string payload(300, 'x');

    // Writes one byte at a time, so that unserialised writers would interleave.
    class BytewiseSink: public log::Sink
    {
    public:
        void write(int, std::string_view, std::string_view, std::string_view formatted) override
        {
            for (const char c: formatted)
                text.push_back(c);
        }
        std::string text;
    };
    BytewiseSink bytewise;
    const std::string filePath = tempPath("threads.txt");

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
                const std::string path = tempPath("bytewise.txt");
                std::ofstream(path, std::ios::binary) << bytewise.text;
                return readLines(path);
            }},
    };
    const LinePattern pattern("DEBUG", "threads", "t([0-9]+) n([0-9]+) x{300}");

    for (const Target& target: targets)
    {
        target.install();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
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
        log::setSinkToStandardError();

        const auto lines = target.lines();
        ASSERT_EQ(lines.size(), std::size_t{kThreads * kLinesPerThread}) << target.name;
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
        EXPECT_EXIT(
            {
                struct LogsOnDestruction
                {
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
    EXPECT_FALSE(timer.hasExpiredSinceStart(0ms)) << "not running: never expired";

    timer.start();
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
    EXPECT_FALSE(timer.hasExpiredSinceStart(1h));

    ASSERT_TRUE(waitFor([&] { return timer.hasExpiredSinceStart(50ms); }));
    EXPECT_GE(timer.elapsedSinceStart(), 50ms);
    EXPECT_LT(timer.elapsedSinceStart(), 1h);
}

TEST(ElapsedTimer, StartAgainRestartsFromZero)
{
    ElapsedTimerThreadSafe timer;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.elapsedSinceStart() >= 300ms; }));
    timer.start();
    EXPECT_TRUE(timer.isStarted());
    EXPECT_LT(timer.elapsedSinceStart(), 300ms);
    EXPECT_FALSE(timer.hasExpiredSinceStart(300ms));
}

TEST(ElapsedTimer, CopyKeepsTheStartAndState)
{
    ElapsedTimerThreadSafe running;
    running.start();
    ASSERT_TRUE(waitFor([&] { return running.hasExpiredSinceStart(20ms); }));

    const ElapsedTimerThreadSafe copy(running);
    EXPECT_TRUE(copy.hasExpiredSinceStart(20ms)) << "the copy has the original's start";

    ElapsedTimerThreadSafe assigned;
    assigned = running;
    EXPECT_TRUE(assigned.hasExpiredSinceStart(20ms));

    running.stop();
    EXPECT_TRUE(copy.isStarted()) << "the copy is independent of the original";
    assigned = running;
    EXPECT_FALSE(assigned.isStarted());
}

TEST(ElapsedTimer, ReadersOnOtherThreadsNeverSeeAnImpossibleTime)
{
    ElapsedTimerThreadSafe timer;
    std::atomic<bool> done{false};
    std::thread writer(
        [&]
        {
            while (!done.load())
            {
                timer.start();
                timer.stop();
            }
        });
    long long impossible = 0;
    for (int i = 0; i < 200000; ++i)
    {
        const auto elapsed = timer.elapsedSinceStart();
        if (elapsed < 0ms || elapsed > 1h)
            ++impossible;
        if (timer.hasExpiredSinceStart(1h))
            ++impossible;
    }
    done = true;
    writer.join();
    EXPECT_EQ(impossible, 0) << "a start or stop racing a read gave a negative or huge time";
}

} // namespace
