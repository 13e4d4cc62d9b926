#include <vca_host/plugin_log.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

namespace vca_host {
namespace {

TEST(DroppedLinesReported, ReadsTheRateBoundsCount)
{
    EXPECT_EQ(droppedLinesReported("Log flood: 1234 lines dropped (the bound is 1000 lines of 256 bytes a "
                                   "second, bursts of 10000)"),
        1234);
    EXPECT_EQ(droppedLinesReported("Log flood: lines dropped"), 0); // no number
    EXPECT_EQ(droppedLinesReported("Log flood: 12 cameras"), 0); // not a count of lines
    EXPECT_EQ(droppedLinesReported("Message received. Type = md"), 0);
}

class LogFollowerTest: public ::testing::Test
{
protected:
    struct Seen: LogFollower::Listener
    {
        void onLine(const LogLine& line) override
        {
            lines.push_back(
                std::to_string(line.thread) + "|" + std::string(line.context) + "|" + std::string(line.text));
        }
        std::vector<std::string> lines;
    };

    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    void append(const std::string& bytes) const
    {
        std::ofstream(m_path, std::ios::binary | std::ios::app) << bytes;
    }

    std::unique_ptr<LogFollower> follow(bool fromStart, Seen* seen, std::vector<std::string>* echoed) const
    {
        std::string error;
        auto follower = LogFollower::open(m_path, fromStart, &error);
        EXPECT_TRUE(follower) << error;
        if (!follower)
            return nullptr;
        follower->setListener(seen);
        follower->setEcho([echoed](std::string_view line) { echoed->emplace_back(line); });
        return follower;
    }

    QTemporaryDir m_dir;
    std::string m_path = m_dir.path().toStdString() + "/plugin.log";
};

const std::string kLines =
    "2024-05-06 07:08:09.123 TRACE   vca_metadata_plugin [40] VCA metadata plugin created\n"
    "2024-05-06 07:08:09.124 TRACE   vca_metadata_plugin [41] [127.0.0.1:8080] VCA "
    "metadata manager created\n"
    "not a line of the library\n"
    "2024-05-06 07:08:09.125 TRACE   vca_metadata_plugin [41] [127.0.0.1:8080] Failed "
    "to get VCA-camera analytic rules.\n";

const std::vector<std::string> kExpected = {"40||VCA metadata plugin created",
    "41|127.0.0.1:8080|VCA metadata manager created",
    "41|127.0.0.1:8080|Failed to get VCA-camera analytic rules."};

// The plugin's lines reach the file in pieces of any size; only whole lines are handed over,
// each once, whatever byte the file ended at when it was read.
TEST_F(LogFollowerTest, HandsOverWholeLinesWhereverAReadEnds)
{
    for (std::size_t split = 0; split <= kLines.size(); ++split)
    {
        SCOPED_TRACE("file read after byte " + std::to_string(split));
        std::ofstream(m_path, std::ios::trunc).close();
        Seen seen;
        std::vector<std::string> echoed;
        const auto follower = follow(/*fromStart*/ true, &seen, &echoed);
        ASSERT_TRUE(follower);
        append(kLines.substr(0, split));
        follower->readAvailable();
        append(kLines.substr(split));
        follower->readAvailable();
        EXPECT_EQ(seen.lines, kExpected);
        EXPECT_EQ(echoed.size(), 4U);
        EXPECT_EQ(follower->linesLost(), 0);
    }
}

// What the file held before is not this run's; a line too long to keep is left out and
// counted as lost, as are the lines the rate bound dropped; the lines after them still count.
TEST_F(LogFollowerTest, CountsWhatTheLogLost)
{
    append("2024-05-06 07:00:00.000 TRACE   vca_metadata_plugin [9] [127.0.0.1:8080] an earlier run\n");
    Seen seen;
    std::vector<std::string> echoed;
    const auto follower = follow(/*fromStart*/ false, &seen, &echoed);
    ASSERT_TRUE(follower);

    const std::string longText(LogFollower::kLineBytesMax + LogFollower::kReadSize / 2, 'x');
    append("2024-05-06 07:08:09.123 TRACE   vca_metadata_plugin [41] [127.0.0.1:8080] " + longText + "\n");
    follower->readAvailable();
    append("2024-05-06 07:08:09.124 WARNING vca_metadata_plugin [41] Log flood: 250 lines dropped (the bound "
           "is 1000 lines of 256 bytes a second, bursts of 10000)\n"
        + kLines);
    // A camera's own count, and a camera's text that only looks like one.
    append(
        "2024-05-06 07:08:09.126 WARNING vca_metadata_plugin [42] [127.0.0.1:8082] Log flood: 30 lines "
        "dropped of 127.0.0.1:8082 (the bound of each camera is 50 lines of 256 bytes a second, bursts of "
        "1000)\n"
        "2024-05-06 07:08:09.127 TRACE   vca_metadata_plugin [42] [127.0.0.1:8082] manager.cpp: Packed with "
        "undefined event type received. Uuid = Log flood: 99 lines dropped\n");
    follower->readAvailable();

    std::vector<std::string> expected = {
        "41||Log flood: 250 lines dropped (the bound is 1000 lines of 256 bytes a second, bursts of 10000)"};
    expected.insert(expected.end(), kExpected.begin(), kExpected.end());
    expected.push_back(
        "42|127.0.0.1:8082|Log flood: 30 lines dropped of 127.0.0.1:8082 (the bound of each camera "
        "is 50 lines of 256 bytes a second, bursts of 1000)");
    expected.push_back("42|127.0.0.1:8082|manager.cpp: Packed with undefined event type received. Uuid = Log "
                       "flood: 99 lines dropped");
    EXPECT_EQ(seen.lines, expected);
    EXPECT_EQ(follower->linesLost(), 281);
    ASSERT_EQ(echoed.size(), 8U);
    EXPECT_LE(echoed.front().size(), LogFollower::kLineBytesMax + 100) << "the long line is echoed cut short";
    EXPECT_NE(echoed.front().find("cut short"), std::string::npos);
}

// The plugin's library renames its file past the size bound and starts a new one (so does
// logrotate): the rest of the old file is read, then the new one from its start.
TEST_F(LogFollowerTest, FollowsThePathWhenTheFileIsRenamedAndANewOneStarted)
{
    const auto line = [](int n)
    {
        return "2024-05-06 07:08:09.123 TRACE   vca_metadata_plugin [41] [127.0.0.1:8080] line "
            + std::to_string(n) + "\n";
    };
    Seen seen;
    std::vector<std::string> echoed;
    append(line(0));
    const auto follower = follow(/*fromStart*/ true, &seen, &echoed);
    ASSERT_TRUE(follower);
    follower->readAvailable();
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE("rotation " + std::to_string(round));
        append(line(3 * round - 2));
        ASSERT_EQ(std::rename(m_path.c_str(), (m_path + ".1").c_str()), 0);
        // Written to the old file before the writer noticed; then the new file.
        std::ofstream(m_path + ".1", std::ios::binary | std::ios::app) << line(3 * round - 1);
        append(line(3 * round));
        follower->readAvailable();
    }
    follower->readAvailable();
    std::vector<std::string> expected;
    for (int n = 0; n <= 6; ++n)
        expected.push_back("41|127.0.0.1:8080|line " + std::to_string(n));
    EXPECT_EQ(seen.lines, expected);
    EXPECT_EQ(follower->linesLost(), 0);
}

TEST_F(LogFollowerTest, RefusesWhatIsNoRegularFile)
{
    std::string error;
    EXPECT_FALSE(LogFollower::open(m_dir.path().toStdString(), false, &error));
    EXPECT_EQ(error, "it is no regular file");
    EXPECT_FALSE(LogFollower::open(m_dir.path().toStdString() + "/absent.log", false, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace vca_host
