// The deployed plugin's log as a media server gets it: this program links the stand-ins of
// standin/ as a server links its own libraries, loads plugins/libvca_metadata_plugin.so beside
// them, and chooses the plugin's log only through the environment of the service, as an
// integrator can. Every case loads the plugin anew, so that its logging reads the environment
// again.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <vca_sim/simulated_camera.h>
#include <vek/sdk/metadata/metadata_handler.h>
#include <vek/sdk/metadata/metadata_packet.h>
#include <vek/sdk/metadata/plugin.h>

namespace {

using namespace std::chrono_literals;
namespace metadata = vek::sdk::metadata;

// Generous bounds of awaited conditions; never reached in a passing run.
constexpr auto kWait = 20s;
constexpr const char* kVariables[] = {"VEK_LOG_FILE", "VEK_LOG_LEVEL", "VEK_LOG_FILE_MAX_MB"};

std::string buildDirectory()
{
    if (const char* directory = std::getenv("VCA_BUILD_DIR"); directory && *directory)
        return directory;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

std::string pluginPath()
{
    return buildDirectory() + "/plugins/libvca_metadata_plugin.so";
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Lines of the plugin's tag at `level` about `context` ("" for none) whose text, after the
// print prefix when there is one, starts with `text`.
std::size_t countLines(
    const std::string& log, const std::string& level, const std::string& context, const std::string& text)
{
    std::size_t count = 0;
    for (const std::string& line: linesOf(log))
    {
        if (line.find(" " + level + " ") == std::string::npos
            || line.find(" vca_metadata_plugin [") == std::string::npos)
            continue;
        const std::size_t thread = line.find("] ", line.find(" vca_metadata_plugin ["));
        std::string rest = line.substr(thread + 2);
        std::string lineContext;
        if (rest.starts_with("[") && rest.find("] ") != std::string::npos)
        {
            lineContext = rest.substr(1, rest.find("] ") - 1);
            rest = rest.substr(rest.find("] ") + 2);
        }
        if (lineContext != context)
            continue;
        for (const char* prefix: {"manager.cpp: ", "notification_stream.cpp: "})
        {
            if (rest.starts_with(prefix))
                rest = rest.substr(std::string(prefix).size());
        }
        count += rest.starts_with(text) ? 1 : 0;
    }
    return count;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWait)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A message of the notification stream: "DOOFTEN\0", its total size as text in 20 bytes, the body.
std::string notificationMessage(const std::string& type)
{
    const std::string body = "\nip=127.0.0.1\nunitname=VCA-SIM\ntype=" + type + "\ninfo=rule fired\nid=0\n";
    std::string size = std::to_string(28 + body.size());
    size.resize(20, '\0');
    return std::string("DOOFTEN\0", 8) + size + body;
}

// Counts the packets that start an event, read through the SDK's interfaces only.
class StartedEvents: public metadata::MetadataHandler
{
public:
    void handleMetadata(vek::sdk::Error, metadata::MetadataPacket* packet) override
    {
        int started = 0;
        if (auto* events = static_cast<metadata::EventsMetadataPacket*>(
                packet->queryInterface(metadata::IID_EventsMetadataPacket)))
        {
            for (int i = 0; i < events->eventCount(); ++i)
                started += events->eventAt(i) && events->eventAt(i)->isActive() ? 1 : 0;
            events->releaseRef();
        }
        packet->releaseRef();
        const std::lock_guard lock(m_mutex);
        m_started += started;
        m_changed.notify_all();
    }

    bool waitFor(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_started >= count; });
    }

    int started() const
    {
        const std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
};

vca_sim::CameraConfig cameraConfig()
{
    vca_sim::CameraConfig config;
    config.auth = vca_sim::AuthScheme::digest;
    config.user = "operator";
    config.password = "s3cret!";
    config.rules = {{1, "Motion", "Hall", "md", true, false}};
    return config;
}

// The plugin file loaded as a server loads it, with the "md" event type of its manifest.
class DeployedPlugin
{
public:
    // Null (a failure recorded) when it cannot be loaded.
    static std::unique_ptr<DeployedPlugin> load()
    {
        auto loaded = std::unique_ptr<DeployedPlugin>(new DeployedPlugin);
        loaded->m_library = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!loaded->m_library)
        {
            ADD_FAILURE() << "cannot load " << pluginPath() << ": " << dlerror();
            return nullptr;
        }
        using EntryPoint = vekpl::PluginInterface* (*) ();
        auto create = reinterpret_cast<EntryPoint>(dlsym(loaded->m_library, "createVekMetadataPlugin"));
        if (!create)
        {
            ADD_FAILURE() << "no entry point";
            return nullptr;
        }
        vekpl::PluginInterface* created = create();
        loaded->m_plugin = static_cast<metadata::Plugin*>(created->queryInterface(metadata::IID_Plugin));
        created->releaseRef();
        const QJsonDocument manifest =
            QJsonDocument::fromJson(loaded->m_plugin->capabilitiesManifest(nullptr));
        for (const QJsonValue type: manifest.object().value("outputEventTypes").toArray())
        {
            if (type.toObject().value("internalName").toString() != "md")
                continue;
            const QByteArray bytes =
                QUuid::fromString(type.toObject().value("eventTypeId").toString()).toRfc4122();
            for (int i = 0; i < 16; ++i)
                loaded->m_motion.bytes[i] = static_cast<unsigned char>(bytes[i]);
        }
        return loaded;
    }

    ~DeployedPlugin()
    {
        for (metadata::CameraManager* manager: m_managers)
        {
            manager->stopFetchingMetadata();
            manager->releaseRef();
        }
        if (m_plugin)
            m_plugin->releaseRef();
        if (m_library)
            dlclose(m_library);
    }

    // Started for the "md" events of `camera`; false (with a failure recorded) when it is not.
    bool start(const vca_sim::SimulatedCamera& camera, metadata::MetadataHandler* handler)
    {
        vek::sdk::CameraInfo info;
        vek::sdk::CameraInfo::setText(info.vendor, "CAP");
        vek::sdk::CameraInfo::setText(info.url, ("http://" + camera.httpHostPort() + "/").c_str());
        vek::sdk::CameraInfo::setText(info.login, "operator");
        vek::sdk::CameraInfo::setText(info.password, "s3cret!");
        metadata::CameraManager* manager = m_plugin->obtainCameraManager(info, nullptr);
        if (!manager)
        {
            ADD_FAILURE() << "no manager for " << camera.httpHostPort();
            return false;
        }
        m_managers.push_back(manager);
        const vek::sdk::Error result = manager->startFetchingMetadata(handler, &m_motion, 1);
        EXPECT_EQ(result, vek::sdk::noError) << camera.httpHostPort();
        return result == vek::sdk::noError;
    }

private:
    DeployedPlugin() = default;

    void* m_library = nullptr;
    metadata::Plugin* m_plugin = nullptr;
    vekpl::VEK_GUID m_motion{};
    std::vector<metadata::CameraManager*> m_managers;
};

// A service's environment and working directory: the variables given, no others of the
// logging library; standard error kept in a file of its own; a private umask as a service
// file may set. Restores all of it when it goes.
class ServiceEnvironment
{
public:
    explicit ServiceEnvironment(const std::map<std::string, std::string>& variables)
    {
        char pattern[] = "/tmp/server_log_test_XXXXXX";
        m_root = mkdtemp(pattern);
        m_workingDirectory = m_root + "/working";
        std::filesystem::create_directories(m_workingDirectory);
        m_previousDirectory = std::filesystem::current_path();
        std::filesystem::current_path(m_workingDirectory);
        for (const char* name: kVariables)
            ::unsetenv(name);
        for (const auto& [name, value]: variables)
            ::setenv(name.c_str(), value.c_str(), 1);
        m_savedMask = ::umask(022);
        std::fflush(stderr);
        m_savedStandardError = ::dup(STDERR_FILENO);
        const int file = ::open((m_root + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }

    ~ServiceEnvironment()
    {
        restoreStandardError();
        ::umask(m_savedMask);
        for (const char* name: kVariables)
            ::unsetenv(name);
        std::filesystem::current_path(m_previousDirectory);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    ServiceEnvironment(const ServiceEnvironment&) = delete;
    ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;

    // A place for the log file, outside the working directory.
    std::string logDirectory() const { return m_root + "/log"; }
    const std::string& workingDirectory() const { return m_workingDirectory; }

    std::string standardError()
    {
        restoreStandardError();
        return readFile(m_root + "/stderr");
    }

private:
    void restoreStandardError()
    {
        if (m_savedStandardError < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_savedStandardError, STDERR_FILENO);
        ::close(m_savedStandardError);
        m_savedStandardError = -1;
    }

    std::string m_root;
    std::string m_workingDirectory;
    std::filesystem::path m_previousDirectory;
    mode_t m_savedMask = 022;
    int m_savedStandardError = -1;
};

std::vector<std::string> filesIn(const std::string& directory)
{
    std::vector<std::string> names;
    if (std::filesystem::exists(directory))
    {
        for (const auto& entry: std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
    }
    return names;
}

mode_t modeOf(const std::string& path)
{
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// Starts one camera, takes one event from it and stops, as a server's day in small.
void runOneCamera(vca_sim::SimulatedCamera& camera)
{
    auto plugin = DeployedPlugin::load();
    ASSERT_TRUE(plugin);
    StartedEvents handler;
    const int accepted = camera.acceptedCount();
    ASSERT_TRUE(plugin->start(camera, &handler));
    ASSERT_TRUE(camera.waitForAccepted(accepted + 1, kWait)) << "no notification connection";
    ASSERT_TRUE(camera.fireRule(1));
    ASSERT_TRUE(handler.waitFor(1)) << "no event-started packet";
}

TEST(ServerLog, GoesWhereTheServicesEnvironmentSaysAndNowhereElse)
{
    struct Case
    {
        const char* reason;
        std::optional<std::string> level; //< VEK_LOG_LEVEL, when set.
        bool file; //< VEK_LOG_FILE set.
        bool pluginLines; //< The plugin's lines are expected in the file.
        const char* standardError; //< Expected on standard error, in full.
    };
    const char* const kUnreadable =
        "vek log: VEK_LOG_LEVEL=\"loud\" is not a level: it takes a number from 0 "
        "(nothing) to 7 (everything) or a level name (error, warning, info, debug, "
        "verbose, trace, max) in any letter case; the level is 6\n";
    const Case cases[] = {
        {"neither variable: nothing is written anywhere", std::nullopt, false, false, ""},
        {"a file named alone: the plugin's lines, at level 6", std::nullopt, true, true, ""},
        {"the level by the name lines show", std::string("trace"), true, true, ""},
        {"the level in capitals with a blank after it", std::string("TRACE "), true, true, ""},
        {"a number with a blank after it", std::string("6 "), true, true, ""},
        {"a level below the plugin's: no plugin line", std::string("3"), true, false, ""},
        {"a level that names none: said once, and the file's default holds", std::string("loud"), true, true,
            kUnreadable},
    };

    vca_sim::SimulatedCamera camera(cameraConfig());
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;
    const std::string context = camera.httpHostPort();
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        std::map<std::string, std::string> variables;
        if (c.level)
            variables["VEK_LOG_LEVEL"] = *c.level;
        std::string logPath;
        std::string standardError;
        std::string log;
        std::vector<std::string> workingFiles;
        std::vector<std::string> logFiles;
        mode_t logMode = 0;
        {
            ServiceEnvironment service(variables);
            logPath = service.logDirectory() + "/plugin.log";
            std::filesystem::create_directories(service.logDirectory());
            if (c.file)
                ::setenv("VEK_LOG_FILE", logPath.c_str(), 1);
            runOneCamera(camera);
            standardError = service.standardError();
            log = readFile(logPath);
            logMode = modeOf(logPath);
            workingFiles = filesIn(service.workingDirectory());
            logFiles = filesIn(service.logDirectory());
        }
        EXPECT_EQ(standardError, c.standardError);
        EXPECT_EQ(workingFiles, std::vector<std::string>{}) << "nothing in the working directory";
        if (!c.file)
        {
            EXPECT_EQ(logFiles, std::vector<std::string>{});
            continue;
        }
        if (!c.pluginLines)
        {
            EXPECT_EQ(log.find("vca_metadata_plugin"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(logFiles, std::vector<std::string>{"plugin.log"});
        EXPECT_EQ(logMode, 0640u) << "the log names the cameras: not for everyone";
        for (const char* line:
            {"VCA metadata manager created", "Server demanded to start fetching event(s): md ",
                "Connection to VCA camera notification server established", "Event [start] md sent to server",
                "VCA metadata manager destroyed"})
        {
            EXPECT_EQ(countLines(log, "TRACE", context, line), 1u) << line << " in:\n" << log;
        }
    }
}

// Camera A floods the log (a message of an unwatched type, 40 at a time, each making several
// lines), camera B sends its events meanwhile: B loses no line, A's own bound drops A's, and
// the count of what A lost comes in A's context, naming A.
TEST(ServerLog, AFloodingCameraLosesItsOwnLinesAndNoOtherCamerasLine)
{
    ServiceEnvironment service(std::map<std::string, std::string>{{"VEK_LOG_LEVEL", "6"}});
    std::filesystem::create_directories(service.logDirectory());
    const std::string logPath = service.logDirectory() + "/plugin.log";
    ::setenv("VEK_LOG_FILE", logPath.c_str(), 1);

    vca_sim::SimulatedCamera flooding(cameraConfig());
    vca_sim::SimulatedCamera quiet(cameraConfig());
    std::string error;
    ASSERT_TRUE(flooding.start(&error)) << error;
    ASSERT_TRUE(quiet.start(&error)) << error;
    const std::string a = flooding.httpHostPort();
    const std::string b = quiet.httpHostPort();

    auto plugin = DeployedPlugin::load();
    ASSERT_TRUE(plugin);
    StartedEvents floodingEvents;
    StartedEvents quietEvents;
    ASSERT_TRUE(plugin->start(flooding, &floodingEvents));
    ASSERT_TRUE(plugin->start(quiet, &quietEvents));
    ASSERT_TRUE(flooding.waitForAccepted(1, kWait));
    ASSERT_TRUE(quiet.waitForAccepted(1, kWait));
    ASSERT_TRUE(waitFor(
        [&]
        {
            return countLines(readFile(logPath), "TRACE", b,
                       "Connection to VCA camera notification server established")
                == 1;
        }));

    std::string batch;
    for (int i = 0; i < 40; ++i)
        batch += notificationMessage("strange");
    constexpr int kQuietEvents = 30;
    // A floods until a bound drops its lines, and goes on flooding while B sends its events.
    ASSERT_TRUE(waitFor(
        [&]
        {
            flooding.sendRaw({batch});
            return readFile(logPath).find("Log flood: ") != std::string::npos;
        }))
        << "no line was dropped: the flood proves nothing";
    for (int event = 0; event < kQuietEvents; ++event)
    {
        for (int i = 0; i < 10; ++i)
            flooding.sendRaw({batch});
        ASSERT_TRUE(quiet.fireRule(1));
    }
    ASSERT_TRUE(quietEvents.waitFor(kQuietEvents));
    // An event's line follows its packet.
    waitFor(
        [&] {
            return countLines(readFile(logPath), "TRACE", b, "Event [start] md sent to server")
                >= kQuietEvents;
        });
    const std::string log = readFile(logPath);
    EXPECT_EQ(quietEvents.started(), kQuietEvents);
    EXPECT_EQ(countLines(log, "TRACE", b, "Event [start] md sent to server"), std::size_t{kQuietEvents});
    EXPECT_EQ(countLines(log, "TRACE", b, "Message received. Type = md"), std::size_t{kQuietEvents});
    EXPECT_EQ(countLines(log, "WARNING", b, "Log flood"), 0u) << "B lost lines";
    EXPECT_EQ(countLines(log, "WARNING", "", "Log flood"), 0u)
        << "the plugin's bound was reached: others lose";
    EXPECT_GE(countLines(log, "WARNING", a, "Log flood: "), 1u) << "A's count, in A's context";
    for (const std::string& line: linesOf(log))
    {
        if (line.find("Log flood: ") != std::string::npos)
        {
            EXPECT_NE(line.find("] [" + a + "] Log flood: "), std::string::npos) << line;
            EXPECT_NE(
                line.find(" lines dropped of " + a + " (the bound of each camera is "), std::string::npos)
                << line;
        }
    }
    // Far fewer than A sent: more than 12000 messages, several lines each.
    EXPECT_LT(
        countLines(log, "TRACE", a, "Packed with undefined event type received. Uuid = strange"), 12000u);
}

// A rotation by renaming (logrotate without copytruncate): the plugin goes on in a new file at
// the path, and the lines of the events are all in one of the two files.
TEST(ServerLog, ARenamedLogFileIsFollowedByANewFileAtItsPath)
{
    ServiceEnvironment service(std::map<std::string, std::string>{{"VEK_LOG_LEVEL", "6"}});
    std::filesystem::create_directories(service.logDirectory());
    const std::string logPath = service.logDirectory() + "/plugin.log";
    const std::string rotated = logPath + "-20261225";
    ::setenv("VEK_LOG_FILE", logPath.c_str(), 1);

    vca_sim::SimulatedCamera camera(cameraConfig());
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;
    const std::string context = camera.httpHostPort();
    auto plugin = DeployedPlugin::load();
    ASSERT_TRUE(plugin);
    StartedEvents events;
    ASSERT_TRUE(plugin->start(camera, &events));
    ASSERT_TRUE(camera.waitForAccepted(1, kWait));
    int fired = 0;
    for (; fired < 3; ++fired)
        ASSERT_TRUE(camera.fireRule(1));
    ASSERT_TRUE(events.waitFor(fired));

    ASSERT_EQ(std::rename(logPath.c_str(), rotated.c_str()), 0);
    // The plugin writes on: the path is checked at a line, once a second at most.
    ASSERT_TRUE(waitFor(
        [&]
        {
            EXPECT_TRUE(camera.fireRule(1));
            ++fired;
            return countLines(readFile(logPath), "TRACE", context, "Event [start] md sent to server") >= 2;
        }))
        << "no new file at " << logPath;
    ASSERT_TRUE(events.waitFor(fired));
    const auto eventLines = [&](const std::string& path)
    { return countLines(readFile(path), "TRACE", context, "Event [start] md sent to server"); };
    // An event's line follows its packet.
    waitFor([&] { return eventLines(rotated) + eventLines(logPath) >= static_cast<std::size_t>(fired); });
    // Every line before the rename is in the renamed file, whose writer has moved on.
    const std::string before = readFile(rotated);
    EXPECT_EQ(countLines(before, "TRACE", context, "VCA metadata manager created"), 1u) << before;
    const std::size_t eventsBefore = countLines(before, "TRACE", context, "Event [start] md sent to server");
    EXPECT_GE(eventsBefore, 3u);
    EXPECT_EQ(eventsBefore + eventLines(logPath), static_cast<std::size_t>(fired))
        << "an event line lost in the rotation";
    EXPECT_EQ(modeOf(logPath), 0640u);
    ASSERT_TRUE(camera.fireRule(1));
    ++fired;
    ASSERT_TRUE(events.waitFor(fired));
    waitFor([&] { return eventsBefore + eventLines(logPath) >= static_cast<std::size_t>(fired); });
    EXPECT_EQ(eventsBefore + eventLines(logPath), static_cast<std::size_t>(fired));
    EXPECT_EQ(readFile(rotated), before) << "a line went to the renamed file after the new one was started";
}

// VEK_LOG_FILE_MAX_MB: past the bound the file becomes <file>.1, replacing an older one, and a
// new file is started; only the newest lines are kept, in order.
TEST(ServerLog, TheSizeBoundKeepsOneRotatedFile)
{
    constexpr std::uintmax_t kBound = 16 * 1024; //< 1/64 MiB
    ServiceEnvironment service(
        std::map<std::string, std::string>{{"VEK_LOG_LEVEL", "6"}, {"VEK_LOG_FILE_MAX_MB", "0.015625"}});
    std::filesystem::create_directories(service.logDirectory());
    const std::string logPath = service.logDirectory() + "/plugin.log";
    ::setenv("VEK_LOG_FILE", logPath.c_str(), 1);

    vca_sim::SimulatedCamera camera(cameraConfig());
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;
    const std::string context = camera.httpHostPort();
    auto plugin = DeployedPlugin::load();
    ASSERT_TRUE(plugin);
    StartedEvents events;
    ASSERT_TRUE(plugin->start(camera, &events));
    ASSERT_TRUE(camera.waitForAccepted(1, kWait));

    // Two rotations at least: the first file's lines are gone, replaced by the second's.
    int fired = 0;
    ASSERT_TRUE(waitFor(
        [&]
        {
            EXPECT_TRUE(camera.fireRule(1));
            ++fired;
            return std::filesystem::exists(logPath + ".1")
                && countLines(readFile(logPath + ".1"), "TRACE", context, "VCA metadata manager created") == 0
                && std::filesystem::file_size(logPath) > kBound / 2;
        }))
        << "no rotation";
    ASSERT_TRUE(events.waitFor(fired));
    const std::string older = readFile(logPath + ".1");
    const std::string newer = readFile(logPath);
    EXPECT_EQ(filesIn(service.logDirectory()).size(), 2u) << "one rotated file only";
    for (const std::string& path: {logPath, logPath + ".1"})
    {
        // A line past the bound starts the next file; lines of other threads may be on their way.
        EXPECT_LE(std::filesystem::file_size(path), kBound + 2048) << path;
        EXPECT_EQ(modeOf(path), 0640u) << path;
    }
    EXPECT_EQ(countLines(older + newer, "TRACE", context, "VCA metadata manager created"), 0u)
        << "the first file is gone";
    // Every line whole; the last event's line is in the newest file.
    for (const std::string& line: linesOf(older + newer))
        EXPECT_NE(line.find(" vca_metadata_plugin ["), std::string::npos) << line;
    EXPECT_GE(countLines(newer, "TRACE", context, "Event [start] md sent to server"), 1u);
}

} // namespace
