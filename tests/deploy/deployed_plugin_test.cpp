// The deployed plugin file in a host that ships its own libraries under the names of ours: this
// program links the stand-ins of standin/ (libvek_utils.so and the others, whose functions end
// the process), as a media server links its own, and loads plugins/libvca_metadata_plugin.so
// beside them. The plugin must load, run against the simulated camera and unload without
// touching them, and its log must reach the file the host names in VEK_LOG_FILE.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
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

// Bounds each wait for the camera's connection and for an event packet; a wait ends as soon as its
// condition holds, so only a failing run takes this long.
constexpr auto kWait = 20s;
// Bare names from which the first test builds both the file name and the marker symbol:
// "vek_utils" gives libvek_utils.so and vca_standin_vek_utils.
const char* const kStandIns[] = {
    "vek_utils", "vek_kit", "vek_fusion", "vek_network", "vek_sdk", "vek_plugin_utils"};

// A non-empty VCA_BUILD_DIR wins; otherwise the directory two levels above the executable is
// taken, so /b/bin/some_test gives /b.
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

// Returns the command's standard output and standard error together. The status is the raw one of
// pclose, not an exit code: 0 still means success, but an exit code of 1 arrives as 256 on Linux.
std::string run(const std::string& command, int* status)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return "cannot run " + command;
    std::string output;
    char chunk[4096];
    while (const std::size_t read = fread(chunk, 1, sizeof(chunk), pipe))
        output.append(chunk, read);
    *status = pclose(pipe);
    return output;
}

// A file that cannot be opened reads as empty text, so this can be used inside failure messages
// before the log exists.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// RFC 4122 order keeps the bytes as the text shows them: a text that starts with 01020304-0506
// gives 01 02 03 04 05 06. Text that is not a UUID gives sixteen zero bytes.
vekpl::VEK_GUID guidFromText(const QString& text)
{
    const QByteArray bytes = QUuid::fromString(text).toRfc4122();
    vekpl::VEK_GUID guid{};
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<unsigned char>(bytes[i]);
    return guid;
}

// Counts the packets that start an event, read through the SDK's interfaces only.
class StartedEvents: public metadata::MetadataHandler
{
public:
    // Owns one reference to the packet and must release it. The count is taken before the lock, so
    // the mutex covers nothing but the shared total.
    void handleMetadata(vek::sdk::Error, metadata::MetadataPacket* packet) override
    {
        int started = 0;
        // The query gives null for a packet of another kind, which then adds 0; when it succeeds
        // it adds a reference, released separately from the packet's own.
        if (auto* events = static_cast<metadata::EventsMetadataPacket*>(
                packet->queryInterface(metadata::IID_EventsMetadataPacket)))
        {
            for (int i = 0; i < events->eventCount(); ++i)
                started += events->eventAt(i) && events->eventAt(i)->isActive() ? 1 : 0;
            events->releaseRef();
        }
        packet->releaseRef();
        {
            const std::lock_guard lock(m_mutex);
            m_started += started;
        }
        m_changed.notify_all();
    }

    // The count is a total since the handler was made, not since this call, so events that came
    // before the wait count too. Returns false when the time runs out.
    bool waitFor(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_started >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_started = 0;
};

// The build really put the stand-ins where the plugin's libraries would be found by name;
// otherwise the tests below prove nothing.
TEST(DeployedPlugin, HostHoldsStandInsUnderTheNamesOfOurLibraries)
{
    for (const char* name: kStandIns)
    {
        const std::string soname = std::string("lib") + name + ".so";
        // RTLD_NOLOAD loads nothing: it gives a handle only when the host already holds a library
        // of this name, which is what the test must prove. A handle still adds a reference, hence
        // the dlclose below.
        void* loaded = dlopen(soname.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(loaded, nullptr) << soname << " is not loaded in the host";
        EXPECT_NE(dlsym(loaded, ("vca_standin_" + std::string(name)).c_str()), nullptr)
            << soname << " of the host is not the stand-in";
        dlclose(loaded);
    }
}

TEST(DeployedPlugin, LoadsRunsAndUnloadsBesideTheHostsLibrariesOfTheSameNames)
{
    // The process id keeps the directories of test programs running at the same time apart.
    const auto directory =
        std::filesystem::temp_directory_path() / ("vca-deployed-plugin-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string logPath = (directory / "plugin.log").string();
    // Read by the plugin's own logging when it is loaded; nothing else runs yet.
    ::setenv("VEK_LOG_FILE", logPath.c_str(), 1);
    ::setenv("VEK_LOG_LEVEL", "6", 1);

    vca_sim::CameraConfig config;
    config.auth = vca_sim::AuthScheme::digest;
    config.user = "operator";
    config.password = "s3cret!";
    config.rules = {{1, "Motion", "Hall", "md", true, false}};
    // One camera serves both rounds, so its count of accepted connections carries over from the
    // first to the second.
    vca_sim::SimulatedCamera camera(config);
    std::string error;
    ASSERT_TRUE(camera.start(&error)) << error;

    // Twice, as a server that reloads its plugins does: the second load must start afresh.
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE("load " + std::to_string(round));
        // RTLD_NOW makes an unresolved function fail here rather than at its first call;
        // RTLD_LOCAL keeps the plugin's symbols from serving libraries loaded later.
        void* library = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << "cannot load " << pluginPath() << ": " << dlerror();
        using EntryPoint = vekpl::PluginInterface* (*) ();
        auto create = reinterpret_cast<EntryPoint>(dlsym(library, "createVekMetadataPlugin"));
        ASSERT_NE(create, nullptr);

        vekpl::PluginInterface* created = create();
        auto* plugin = static_cast<metadata::Plugin*>(created->queryInterface(metadata::IID_Plugin));
        // The query took a reference of its own, so the first one can go. Were it kept, the
        // plugin's last releaseRef below would not return 0.
        created->releaseRef();
        ASSERT_NE(plugin, nullptr);
        EXPECT_STREQ(plugin->name(), "VCA metadata plugin");
        const QJsonDocument manifest = QJsonDocument::fromJson(plugin->capabilitiesManifest(nullptr));
        const QJsonArray types = manifest.object().value("outputEventTypes").toArray();
        ASSERT_FALSE(types.isEmpty()) << "no event types in the built-in manifest";
        // The first type of the manifest is the one subscribed to, so it has to be the type that
        // the camera's rule 1 raises.
        vekpl::VEK_GUID motion = guidFromText(types.at(0).toObject().value("eventTypeId").toString());

        vek::sdk::CameraInfo info;
        vek::sdk::CameraInfo::setText(info.vendor, "CAP");
        vek::sdk::CameraInfo::setText(info.url, ("http://" + camera.httpHostPort() + "/").c_str());
        vek::sdk::CameraInfo::setText(info.login, "operator");
        vek::sdk::CameraInfo::setText(info.password, "s3cret!");
        metadata::CameraManager* manager = plugin->obtainCameraManager(info, nullptr);
        ASSERT_NE(manager, nullptr);

        // Made anew in each round, so waitFor(1) cannot be met by the first round's event. It must
        // outlive the fetching, which is stopped before the scope ends.
        StartedEvents handler;
        // Taken before the start, so that the wait below needs a new connection: if the first
        // round left the count at 1, the second waits for 2.
        const int acceptedBefore = camera.acceptedCount();
        ASSERT_EQ(manager->startFetchingMetadata(&handler, &motion, 1), vek::sdk::noError)
            << "--- plugin log:\n"
            << readFile(logPath);
        ASSERT_TRUE(camera.waitForAccepted(acceptedBefore + 1, kWait)) << "no notification connection";
        ASSERT_TRUE(camera.fireRule(1));
        EXPECT_TRUE(handler.waitFor(1)) << "no event-started packet";

        // The order matters: fetching stops while the handler lives, then the manager and the
        // plugin go, and the library last, since their code is in it. A result of 0 from
        // releaseRef shows that no reference is left.
        EXPECT_EQ(manager->stopFetchingMetadata(), vek::sdk::noError);
        EXPECT_EQ(manager->releaseRef(), 0);
        EXPECT_EQ(plugin->releaseRef(), 0);
        ASSERT_EQ(dlclose(library), 0);
        // Asks whether the file is still mapped without loading it again; if it were, the next
        // round would reuse the old state instead of starting afresh.
        void* stillLoaded = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(stillLoaded, nullptr) << "dlclose left the plugin loaded (NODELETE?)";
        if (stillLoaded)
            dlclose(stillLoaded);
    }

    const std::string log = readFile(logPath);
    EXPECT_NE(log.find("vca_metadata_plugin"), std::string::npos)
        << "the plugin's log did not reach VEK_LOG_FILE " << logPath << ":\n"
        << log;
    ::unsetenv("VEK_LOG_FILE");
    std::filesystem::remove_all(directory);
}

// What makes the file deployable by itself, read from it as the dynamic loader reads it.
TEST(DeployedPluginFile, NeedsNoLibraryOfOursAndFindsTheOthersBesideThePluginsFolder)
{
    int status = 0;
    const std::string dynamic = run("readelf --dynamic '" + pluginPath() + "'", &status);
    ASSERT_EQ(status, 0) << dynamic;
    std::vector<std::string> needed;
    std::string searchPath;
    std::istringstream lines(dynamic);
    for (std::string line; std::getline(lines, line);)
    {
        // The value is what stands between the brackets: "(NEEDED) Shared library: [libcurl.so.4]"
        // gives libcurl.so.4. Entries without brackets, such as addresses and sizes, are skipped.
        const auto open = line.find('[');
        const auto close = line.rfind(']');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string value = line.substr(open + 1, close - open - 1);
        if (line.find("(NEEDED)") != std::string::npos)
            needed.push_back(value);
        else if (line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos)
            searchPath = value;
    }
    ASSERT_FALSE(needed.empty()) << dynamic;
    // rfind with position 0 can match only at the start, so a result of 0 means that the name
    // begins with libvek_.
    for (const std::string& library: needed)
        EXPECT_NE(library.rfind("libvek_", 0), 0U) << "the plugin needs " << library << ":\n" << dynamic;
    const std::vector<std::string> expectedPrefixes = {"libQt5Core.so", "libQt5Network.so", "libcurl.so"};
    for (const std::string& prefix: expectedPrefixes)
    {
        EXPECT_TRUE(std::any_of(needed.begin(), needed.end(),
            [&](const std::string& library) { return library.rfind(prefix, 0) == 0; }))
            << "Qt and libcurl stay shared: " << prefix << " is not needed:\n"
            << dynamic;
    }
    // The loader replaces $ORIGIN with the directory of the plugin file, so a plugin in
    // server/plugins searches server/lib. The comparison is exact: an additional directory in the
    // path fails it.
    EXPECT_EQ(searchPath, "$ORIGIN/../lib");
}

TEST(DeployedPluginFile, CarriesItsVersionInAPackageNote)
{
    int status = 0;
    const std::string notes = run("readelf --notes '" + pluginPath() + "'", &status);
    ASSERT_EQ(status, 0) << notes;
    EXPECT_NE(notes.find("FDO"), std::string::npos) << notes;
    EXPECT_NE(notes.find("\"name\":\"vca-metadata-plugin\""), std::string::npos) << notes;
    // The closing quote is left out of the search, so a longer version that begins with the
    // project's passes too: 1.2 would match "1.2-5".
    EXPECT_NE(notes.find(std::string("\"version\":\"") + VCA_PROJECT_VERSION), std::string::npos)
        << "expected version " << VCA_PROJECT_VERSION << " in:\n"
        << notes;
}

} // namespace
