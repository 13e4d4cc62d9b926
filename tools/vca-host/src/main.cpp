// vca-host: runs the VCA metadata plugin the way a media server does, through the plugin's
// exported entry point and SDK interfaces only, and prints what it delivers.

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <vca_host/support.h>
#include <vek/sdk/metadata/plugin.h>
#include <vek/utils/log.h>

#include "check.h"
#include "check_load.h"
#include "options.h"
#include "output.h"

namespace {

using namespace vca_host;
namespace sdk = vek::sdk;

constexpr int kExitOk = 0;
constexpr int kExitCameraFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLoadFailed = 3;
constexpr int kDefaultLogLevel = 6; //< The plugin writes its lines at this level.

std::optional<vekpl::VEK_GUID> guidFromText(const QString& text)
{
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull())
        return std::nullopt;
    const QByteArray bytes = uuid.toRfc4122();
    vekpl::VEK_GUID guid{};
    for (int i = 0; i < 16; ++i)
        guid.bytes[i] = static_cast<unsigned char>(bytes[i]);
    return guid;
}

// The event types of the driver manifest, in manifest order, read as a host reads them.
std::vector<vekpl::VEK_GUID> manifestEventTypes(const char* driverManifest)
{
    std::vector<vekpl::VEK_GUID> result;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(driverManifest));
    for (const QJsonValue type: document.object().value("outputEventTypes").toArray())
    {
        if (auto guid = guidFromText(type.toObject().value("eventTypeId").toString()))
            result.push_back(*guid);
    }
    return result;
}

// The deployed plugin has its own copy of the logging library, which takes its level and file
// from the environment when the plugin is loaded; a development build of the plugin shares this
// program's copy.
void setUpLogging(const Options& options, const Output& output)
{
    const int level = options.logLevel.value_or(kDefaultLogLevel);
    vek::utils::log::setMaxLevel(level);
    ::setenv("VEK_LOG_LEVEL", std::to_string(level).c_str(), 1);
    ::unsetenv("VEK_LOG_FILE");
    if (options.logPath == "-")
    {
        vek::utils::log::setSinkToStandardError();
    }
    else if (!vek::utils::log::setSinkToFile(options.logPath))
    {
        output.failure(
            "cannot open the log file " + options.logPath + "; the plugin's log goes to standard error");
        vek::utils::log::setSinkToStandardError();
    }
    else
    {
        ::setenv("VEK_LOG_FILE", options.logPath.c_str(), 1);
    }
}

std::string logPlace(const Options& options)
{
    return options.logPath == "-" ? std::string("the plugin's log on standard error")
                                  : "the plugin's log in " + options.logPath;
}

// Waits for SIGINT or SIGTERM, or until `seconds` have passed when given.
void waitForEnd(const std::optional<int>& seconds, const sigset_t& stopSignals)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds.value_or(0));
    for (;;)
    {
        timespec wait{1, 0};
        if (seconds)
        {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds(0))
                return;
            const auto leftNs = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<std::time_t>(leftNs / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(leftNs % 1'000'000'000);
        }
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0)
            return;
    }
}

int run(const Options& options, const Output& output, const sigset_t& stopSignals)
{
    const std::string pluginPath = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
    std::string error;
    const auto library = PluginLibrary::load(pluginPath, &error);
    if (!library)
    {
        output.failure("cannot load the plugin " + pluginPath + ": " + error);
        return kExitLoadFailed;
    }

    vekpl::PluginInterface* created = library->createPlugin();
    auto* plugin = created
        ? static_cast<sdk::metadata::Plugin*>(created->queryInterface(sdk::metadata::IID_Plugin))
        : nullptr;
    if (created)
        created->releaseRef();
    if (!plugin)
    {
        output.failure(pluginPath + " is not a metadata plugin: it answers no metadata plugin interface");
        return kExitLoadFailed;
    }

    sdk::Error sdkError = sdk::noError;
    const char* driverManifest = plugin->capabilitiesManifest(&sdkError);
    output.plugin(plugin->name(), driverManifest ? driverManifest : "");
    output.step("Plugin file " + pluginPath + ", version " + pluginFileVersion(pluginPath) + ".");
    if (options.manifestOnly && options.url.empty())
    {
        plugin->releaseRef();
        return kExitOk;
    }

    std::vector<vekpl::VEK_GUID> eventTypes;
    if (options.allEvents)
    {
        eventTypes = manifestEventTypes(driverManifest ? driverManifest : "");
    }
    else
    {
        for (const std::string& text: options.events)
        {
            const auto guid = guidFromText(QString::fromStdString(text));
            if (!guid)
            {
                output.failure("\"" + text + "\" is not an event type identifier (8-4-4-4-12 hexadecimal)");
                std::fprintf(stderr, "\n%s", kUsage);
                plugin->releaseRef();
                return kExitUsage;
            }
            eventTypes.push_back(*guid);
        }
    }

    sdk::CameraInfo info;
    sdk::CameraInfo::setText(info.vendor, options.vendor.c_str());
    sdk::CameraInfo::setText(info.url, options.url.c_str());
    sdk::CameraInfo::setText(info.login, options.user.c_str());
    sdk::CameraInfo::setText(info.password, options.password.c_str());
    sdk::metadata::CameraManager* manager = plugin->obtainCameraManager(info, &sdkError);
    if (!manager)
    {
        output.failure("the plugin does not serve this camera: it serves vendors whose name begins with "
                       "\"cap\" (any capitalisation), and the vendor is \""
            + options.vendor + "\"; check --vendor");
        plugin->releaseRef();
        return kExitCameraFailed;
    }
    output.step("Camera " + options.url + " is served by the plugin.");

    const char* deviceManifest = manager->capabilitiesManifest(&sdkError);
    output.deviceManifest(deviceManifest ? deviceManifest : "");
    manager->freeManifest(deviceManifest);

    int status = kExitOk;
    if (!options.manifestOnly)
    {
        RecordingHandler handler;
        handler.setCallback([&output](const RecordedPacket& packet) { output.event(packet); });

        const sdk::Error startError =
            manager->startFetchingMetadata(&handler, eventTypes.data(), static_cast<int>(eventTypes.size()));
        output.start(startError);
        if (startError != sdk::noError)
        {
            output.failure("the start failed (error " + std::to_string(startError)
                + "): the plugin could not configure the camera at " + options.url + "; " + logPlace(options)
                + " names the failing step, and vca-host --check --url " + options.url
                + " tells the likely cause");
            status = kExitCameraFailed;
        }
        else
        {
            output.step(options.seconds
                    ? "Fetching events for " + std::to_string(*options.seconds) + " s (Ctrl+C stops)..."
                    : std::string("Fetching events until Ctrl+C or SIGTERM..."));
            waitForEnd(options.seconds, stopSignals);
        }
        output.stop(manager->stopFetchingMetadata());
    }

    manager->releaseRef();
    plugin->releaseRef();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread starts, so that every thread of the plugin inherits the mask
    // and the signals wait for waitForEnd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    const auto options = parseOptions(argc, argv, &error);
    if (!options)
    {
        std::fprintf(stderr, "vca-host: %s\n\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (options->help)
    {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }

    const Output output(options->json);
    setUpLogging(*options, output);
    if (!options->checkLoadPath.empty())
        return runCheckLoad(options->checkLoadPath);
    if (options->check)
        return runCheck(*options, output);
    return run(*options, output, stopSignals);
}
