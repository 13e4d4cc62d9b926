// The plugin's log through the built plugin: every line of a manager names its camera, and a
// camera that floods the log cannot fill the server's disk.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manager_fixture.h"

namespace manager_test {
namespace {

namespace log = vek::utils::log;

class PluginLogTest: public ManagerTest
{
protected:
    ~PluginLogTest() override
    {
        std::error_code ignored;
        if (!m_directory.empty())
            std::filesystem::remove_all(m_directory, ignored);
    }

    // A working directory whose external manifest makes the plugin object write a line.
    std::string directoryWithExternalManifest()
    {
        char pattern[] = "/tmp/log_test_XXXXXX";
        m_directory = mkdtemp(pattern);
        std::filesystem::create_directories(m_directory + "/plugins/vca");
        std::filesystem::copy_file(VCA_MANIFEST_SOURCE_FILE, m_directory + "/plugins/vca/manifest.json");
        return m_directory;
    }

    ManagerPtr obtainManagerFor(const vca_sim::SimulatedCamera& camera)
    {
        vek::sdk::CameraInfo info;
        vek::sdk::CameraInfo::setText(info.vendor, "CAP Systems");
        vek::sdk::CameraInfo::setText(info.url, ("http://" + camera.httpHostPort() + "/").c_str());
        vek::sdk::CameraInfo::setText(info.login, "operator");
        vek::sdk::CameraInfo::setText(info.password, "s3cret!");
        vek::sdk::Error error = vek::sdk::Error::unknownError;
        ManagerPtr manager(m_plugin->obtainCameraManager(info, &error));
        EXPECT_NE(manager, nullptr);
        return manager;
    }

    std::string m_directory;
};

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(PluginLogTest, EveryLineOfAManagerNamesItsCameraAndPluginLinesNameNone)
{
    startCamera();
    ASSERT_NO_FATAL_FAILURE(loadPlugin(directoryWithExternalManifest()));
    vca_sim::CameraConfig secondConfig;
    secondConfig.auth = vca_sim::AuthScheme::digest;
    secondConfig.user = "operator";
    secondConfig.password = "s3cret!";
    secondConfig.rules = defaultRules();
    vca_sim::SimulatedCamera second(secondConfig);
    std::string error;
    ASSERT_TRUE(second.start(&error)) << error;

    const std::vector<vca_sim::SimulatedCamera*> cameras = {m_camera.get(), &second};
    {
        std::vector<ManagerPtr> managers;
        for (vca_sim::SimulatedCamera* camera: cameras)
        {
            managers.push_back(obtainManagerFor(*camera));
            ASSERT_EQ(start(managers.back().get(), {kMotionId}), vek::sdk::Error::noError);
        }
        for (vca_sim::SimulatedCamera* camera: cameras)
            ASSERT_TRUE(camera->waitForAccepted(1, kWait));
        ASSERT_TRUE(m_log.waitForLine("Connection to VCA camera notification server established", kWait));
        ASSERT_TRUE(waitForMatching("Connection to VCA camera notification server established", 2, kWait));
        // One camera's event, the other's unknown type: lines of the I/O threads.
        m_camera->sendMessage("md");
        second.sendMessage("strange");
        ASSERT_TRUE(m_log.waitForLine("Event [start] md sent to server", kWait));
        ASSERT_TRUE(m_log.waitForLine("Packed with undefined event type received. Uuid = strange", kWait));
        for (ManagerPtr& manager: managers)
            EXPECT_EQ(manager->stopFetchingMetadata(), vek::sdk::Error::noError);
    }

    const std::string first = m_camera->httpHostPort();
    const std::string other = second.httpHostPort();
    std::map<std::string, std::set<std::string>> linesByContext;
    bool sawPluginLine = false;
    for (const vca_host::PluginLogFile::Entry& entry: m_log.entries())
    {
        // The manager's lines, and those of the receive pass it runs.
        const std::string source = entry.line.substr(0, entry.line.find(": ") + 2);
        if (source == "manager.cpp: " || source == "notification_stream.cpp: ")
        {
            EXPECT_TRUE(entry.context == first || entry.context == other) << "no camera on: " << entry.line;
            EXPECT_NE(entry.formatted.find("] [" + entry.context + "] " + source), std::string::npos)
                << entry.formatted;
            linesByContext[entry.context].insert(entry.line.substr(source.size()));
        }
        else
        {
            EXPECT_EQ(entry.context, "") << entry.line;
            EXPECT_NE(entry.formatted.find("] " + entry.line), std::string::npos) << entry.formatted;
            sawPluginLine =
                sawPluginLine || startsWith(entry.line, "manifest.cpp: Switch to external manifest");
        }
    }
    EXPECT_TRUE(sawPluginLine) << "the plugin object's line of its manifest";

    // Lines of the host's threads (construction, start, release) and of each I/O thread.
    const std::vector<std::string> common = {"VCA metadata manager created",
        "Server demanded to start fetching event(s): md ",
        "Connection to VCA camera notification server established", "VCA metadata manager destroyed"};
    for (const std::string& camera: {first, other})
    {
        for (const std::string& line: common)
            EXPECT_EQ(linesByContext[camera].count(line), 1u) << camera << " lacks: " << line;
    }
    EXPECT_EQ(linesByContext[first].count("Event [start] md sent to server"), 1u);
    EXPECT_EQ(linesByContext[other].count("Event [start] md sent to server"), 0u);
    EXPECT_EQ(linesByContext[other].count("Packed with undefined event type received. Uuid = strange"), 1u);
    EXPECT_EQ(linesByContext[first].count("Packed with undefined event type received. Uuid = strange"), 0u);
    for (const std::string& camera: {first, other})
    {
        EXPECT_TRUE(std::any_of(linesByContext[camera].begin(), linesByContext[camera].end(),
            [](const std::string& line) { return line.starts_with("Message ready, size = "); }))
            << camera << " lacks the receive pass's lines";
    }
}

TEST_F(PluginLogTest, ManagerLinesNameTheHostAndPortOfTheCameraUrlAndNeverItsCredentials)
{
    struct Case
    {
        const char* url;
        const char* context;
        const char* reason;
    };
    const Case cases[] = {
        {"http://10.0.0.5:8080/", "10.0.0.5:8080", "the URL's port"},
        {"http://10.0.0.5/", "10.0.0.5:80", "no port: the usual one of http"},
        {"https://cam.example/onvif/device_service", "cam.example:443", "https"},
        {"rtsp://10.0.0.5:8554/stream1", "10.0.0.5:8554", "a stream URL"},
        {"rtsp://10.0.0.5/stream1", "10.0.0.5:554", "a stream URL without a port"},
        {"http://admin:hunter2@10.0.0.5:81/", "10.0.0.5:81", "user and password in the URL"},
        {"http://[fe80::1]:8080/", "[fe80::1]:8080", "an IPv6 address"},
        {"ftp://10.0.0.5/", "10.0.0.5", "a scheme without a usual port"},
        {"10.0.0.5", "10.0.0.5", "no scheme, no host: the URL as it is"},
    };
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    for (const Case& c: cases)
    {
        m_log.clear();
        vek::sdk::CameraInfo info;
        vek::sdk::CameraInfo::setText(info.vendor, "CAP");
        vek::sdk::CameraInfo::setText(info.url, c.url);
        vek::sdk::Error error = vek::sdk::Error::unknownError;
        ManagerPtr manager(m_plugin->obtainCameraManager(info, &error));
        ASSERT_NE(manager, nullptr) << c.reason;
        manager.reset();
        const std::vector<vca_host::PluginLogFile::Entry> entries = m_log.entries();
        ASSERT_EQ(entries.size(), 2u) << c.reason << ": created and destroyed";
        for (const vca_host::PluginLogFile::Entry& entry: entries)
        {
            EXPECT_EQ(entry.context, c.context) << c.reason << ": " << entry.line;
            EXPECT_EQ(entry.formatted.find("hunter2"), std::string::npos) << entry.formatted;
        }
    }
}

TEST_F(PluginLogTest, HeaderlessEndlessStreamKeepsTheLogWithinTheBound)
{
    startCamera();
    ASSERT_NO_FATAL_FAILURE(loadPlugin());
    ManagerPtr manager = obtainManager();
    ASSERT_EQ(start(manager.get(), {kMotionId}), vek::sdk::Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected());

    // 16 MiB without a single header, with bytes that are not UTF-8 and line breaks: at least
    // three lines for every read of at most 4096 bytes, far beyond the burst.
    std::string chunk;
    while (chunk.size() < 4096)
        chunk += "\xff\xfe\x80 garbage\r\nforged line ";
    chunk.resize(4096);
    const log::RateBound bound = log::rateBound();
    const auto started = std::chrono::steady_clock::now();
    m_log.clear();
    for (int i = 0; i < 64; ++i)
        m_camera->sendRaw(std::vector<std::string>(64, chunk));
    m_camera->closeConnections();
    ASSERT_TRUE(m_camera->waitForConnectionCount(0, kWait));

    // The count of what was dropped comes with the next line that is written: the manager's
    // own after the close, or else that of a manager obtained and released (two lines).
    const std::string countLine = "^Log flood: [0-9]+ lines dropped";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (countMatching(countLine) == 0 && std::chrono::steady_clock::now() < deadline)
    {
        if (!waitForMatching(countLine, 1, 10ms))
            obtainManager();
    }
    ASSERT_GE(countMatching(countLine), 1u);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const std::vector<vca_host::PluginLogFile::Entry> entries = m_log.entries();
    EXPECT_LE(static_cast<double>(countMatching(countLine)), seconds + 1) << "one count a second at most";
    // All of them are the camera's: its own bound holds them. The counts of dropped lines, one a
    // second at most, come on top of it.
    EXPECT_LE(static_cast<double>(entries.size()),
        bound.contextBurst + bound.contextLinesPerSecond * seconds + seconds + 2)
        << "lines in " << seconds << " s";
    EXPECT_GE(countMatching("Corrupted message. Wrong preamble, preamble = "), 100u);
    // Reads start anywhere in the pattern; the first starts at its beginning.
    // Each line of the file is one whole line of the library: none was broken by a line feed.
    EXPECT_EQ(m_log.foreignLines(), 0U);
    std::size_t escapedPreambles = 0;
    for (const vca_host::PluginLogFile::Entry& entry: entries)
    {
        ASSERT_EQ(entry.formatted.find_first_of("\xff\xfe\x80\r"), std::string::npos) << entry.formatted;
        if (entry.formatted.find("preamble = \\xff\\xfe\\x80 garb, buffer size") != std::string::npos)
            ++escapedPreambles;
    }
    EXPECT_GE(escapedPreambles, 1u);
}

} // namespace
} // namespace manager_test
