// vca-host: runs the VCA metadata plugin the way a media server does, through the plugin's
// exported entry point and SDK interfaces only, and prints what it delivers: for one camera
// (--url) or for many in one process (--cameras FILE).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <vca_host/ref.h>
#include <vca_host/shown_text.h>
#include <vca_host/support.h>
#include <vek/sdk/metadata/plugin.h>
#include <vek/utils/log.h>

#include "cameras_file.h"
#include "check.h"
#include "check_load.h"
#include "fleet.h"
#include "host_log.h"
#include "live_table.h"
#include "options.h"
#include "output.h"
#include <vca_host/plugin_log.h>
#include "process_figures.h"
#include "signals.h"

namespace {

using namespace vca_host;
using Clock = std::chrono::steady_clock;
namespace sdk = vek::sdk;

constexpr int kExitOk = 0;
constexpr int kExitCameraFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLoadFailed = 3;
constexpr int kDefaultLogLevel = 6; //< The plugin writes its lines at this level.
constexpr std::size_t kTableRowsMax = 20; //< More cameras than this: one summary line.
constexpr auto kTableRefresh = std::chrono::milliseconds(250);
constexpr auto kLogReadInterval = std::chrono::milliseconds(100); //< The plugin's log read back.
constexpr int kRssIntervalSeconds = 10; //< Resident memory is sampled this often in a --cameras run.

struct DriverManifest
{
    std::vector<vekpl::VEK_GUID> eventTypes; //< In manifest order.
    std::vector<std::string> internalNames; //< Of eventTypes, in the same order.
    std::set<std::string> stateDependentTypes;

    // An identifier, or an event type's internal name ("md"), as --events takes them.
    std::optional<vekpl::VEK_GUID> eventType(const std::string& text) const
    {
        if (const auto guid = guidFromText(text))
            return guid;
        for (std::size_t i = 0; i < eventTypes.size(); ++i)
        {
            if (internalNames[i] == text)
                return eventTypes[i];
        }
        return std::nullopt;
    }
    std::string namesText() const
    {
        std::string names;
        for (const std::string& name: internalNames)
            names += (names.empty() ? "" : ", ") + name;
        return names;
    }
};

// The event types of the driver manifest, read as a host reads them.
DriverManifest readDriverManifest(const char* driverManifest)
{
    DriverManifest result;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(driverManifest));
    for (const QJsonValue type: document.object().value("outputEventTypes").toArray())
    {
        const QJsonObject object = type.toObject();
        const auto guid = guidFromText(object.value("eventTypeId").toString().toStdString());
        if (!guid)
            continue;
        result.eventTypes.push_back(*guid);
        result.internalNames.push_back(object.value("internalName").toString().toStdString());
        const QStringList flags =
            object.value("flags").toString().split(QRegularExpression("[|, ]+"), Qt::SkipEmptyParts);
        if (flags.contains("stateDependent"))
            result.stateDependentTypes.insert(guidToText(*guid));
    }
    return result;
}

int logLevel(const Options& options)
{
    return options.logLevel.value_or(kDefaultLogLevel);
}

// The plugin has its own copy of the logging library, which takes its level and file from the
// environment when the plugin is loaded; this program's own lines go to `log`, the same file.
// `logPath` is where the log goes: a file, or "-" for standard error. False, said on standard
// error, when the file cannot be opened.
bool setUpLogging(const Options& options, const std::string& logPath, const Output& output, HostLog& log)
{
    const int level = logLevel(options);
    vek::utils::log::setMaxLevel(level);
    ::setenv("VEK_LOG_LEVEL", std::to_string(level).c_str(), 1);
    ::unsetenv("VEK_LOG_FILE");
    if (!log.open(logPath))
    {
        output.failure(
            "cannot open the log file " + logPath + ": " + std::strerror(errno) + " (see vca-host --help)");
        return false;
    }
    if (logPath != "-")
        ::setenv("VEK_LOG_FILE", logPath.c_str(), 1);
    return true;
}

// Where the plugin's log goes: --log, else, for a run of cameras, a file of the run in the
// current directory (so that its lines do not come between the events), made private first as
// it names the cameras; standard error for the rest.
std::string chooseLogPath(const Options& options)
{
    if (!options.logPath.empty())
        return options.logPath;
    const bool runsCameras = !options.check && options.checkLoadPath.empty()
        && (!options.url.empty() || !options.camerasFile.empty());
    if (!runsCameras)
        return "-";
    const std::string path = "./vca-host-" + std::to_string(::getpid()) + ".log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    return path;
}

// Below the plugin's level its lines never reach the log, which then names no failing step.
std::string failingStepHint(const Options& options, const std::string& logPath)
{
    const int level = logLevel(options);
    if (level < kDefaultLogLevel)
    {
        return "the plugin writes its lines at level " + std::to_string(kDefaultLogLevel)
            + ", which --log-level " + std::to_string(level) + " leaves out of the log (run with --log-level "
            + std::to_string(kDefaultLogLevel) + " to see the failing step)";
    }
    return (logPath == "-" ? std::string("the plugin's log on standard error")
                           : "the plugin's log in " + logPath)
        + " names the failing step";
}

// The file of the plugin's log while its lines are shown on standard error: only a file can be
// read back. Made for the run with mode 0600 (the log names the cameras) and removed at its end.
class TemporaryLogFile
{
public:
    TemporaryLogFile() = default;
    ~TemporaryLogFile() { remove(); }
    TemporaryLogFile(const TemporaryLogFile&) = delete;
    TemporaryLogFile& operator=(const TemporaryLogFile&) = delete;

    bool create(std::string* error)
    {
        const char* directory = std::getenv("TMPDIR");
        std::string path = std::string(directory && *directory ? directory : "/tmp") + "/vca-host-XXXXXX.log";
        const int fd = ::mkstemps(path.data(), 4);
        if (fd < 0)
        {
            *error = "cannot make a file in " + path.substr(0, path.rfind('/')) + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
        m_path = std::move(path);
        return true;
    }
    const std::string& path() const { return m_path; }
    void remove()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_path.clear();
    }

private:
    std::string m_path;
};

// The plugin's log read back as it grows: the log file, or, while the log is shown on standard
// error, a private file whose lines are echoed there. Null, said on standard error, when it
// cannot be read back; then vca-host cannot tell why a start failed.
std::unique_ptr<LogFollower> followPluginLog(
    const std::string& logPath, const Output& output, HostLog& log, TemporaryLogFile& temporary)
{
    const auto unread = [&](const std::string& why)
    {
        output.failure("the plugin's log cannot be read back (" + why
            + "): the reasons of failed starts and the connections are not known to vca-host");
        return nullptr;
    };
    std::string error;
    if (logPath != "-")
    {
        auto follower = LogFollower::open(logPath, /*fromStart*/ false, &error);
        if (!follower)
            return unread(logPath + ": " + error);
        follower->start(kLogReadInterval);
        return follower;
    }
    if (!temporary.create(&error))
        return unread(error);
    std::unique_ptr<LogFollower> follower;
    if (!log.open(temporary.path(), /*echoed*/ true))
        error = "cannot open " + temporary.path();
    else
        follower = LogFollower::open(temporary.path(), /*fromStart*/ true, &error);
    if (!follower)
    {
        log.open("-");
        temporary.remove();
        return unread(error);
    }
    ::setenv("VEK_LOG_FILE", temporary.path().c_str(), 1);
    follower->setEcho([&log](std::string_view line) { log.echo(line); });
    follower->start(kLogReadInterval);
    return follower;
}

// Ends the process at once, with the output written, while a host thread may still be inside
// the plugin: no destructor runs, nothing is released or unloaded, so that thread never finds
// its code or objects gone; the system takes the threads and sockets down with the process.
// Where the plugin's log of the run is, said at its end; empty when it went to standard error.
std::string s_logNote;

void sayWhereTheLogIs(const Output& output)
{
    if (!s_logNote.empty())
        output.step(s_logNote);
}

[[noreturn]] void endWhileStartsRun(const Output& output, int status, TemporaryLogFile& temporaryLog)
{
    sayWhereTheLogIs(output);
    temporaryLog.remove();
    output.close();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

int runOne(Fleet& fleet, const Options& options, const Output& output, EndSignals& ends,
    TemporaryLogFile& temporaryLog)
{
    bool interrupted = false;
    while (!fleet.startsDone())
    {
        if (ends.wait(std::nullopt) == EndSignals::Woken::signal)
        {
            interrupted = true;
            break;
        }
    }
    if (!interrupted && fleet.count(Fleet::State::started) == 1)
    {
        output.step(options.seconds
                ? "Fetching events for " + std::to_string(*options.seconds) + " s (Ctrl+C stops)..."
                : std::string("Fetching events until Ctrl+C or SIGTERM..."));
        const std::optional<Clock::time_point> deadline = options.seconds
            ? std::optional(Clock::now() + std::chrono::seconds(*options.seconds))
            : std::nullopt;
        while (ends.wait(deadline) == EndSignals::Woken::wakeUp)
        {
        }
    }
    if (fleet.end())
    {
        const std::string url = withoutUserInfo(options.url);
        output.failure("ended while the camera's start was still running (the camera at " + url
            + " has not answered it yet); vca-host --check --url " + url + " tells the likely cause");
        endWhileStartsRun(output, kExitCameraFailed, temporaryLog);
    }
    // A stop ends the events that run, without their stopped packet: the server's to close.
    if (const std::vector<std::string> running = fleet.eventsRunning(); !running.empty())
    {
        std::string events;
        for (const std::string& event: running)
            events += (events.empty() ? "" : ", ") + event;
        output.step("Still running at the stop (ended by it, without a stopped packet): " + events + ".");
    }
    return fleet.exitStatus();
}

// `unload` releases the managers, the plugin and its library once no start runs any more, so
// that the summary can say what the process holds after unloading.
int runMany(Fleet& fleet, const Options& options, const Output& output, EndSignals& ends, HostLog& log,
    std::size_t cameraCount, TemporaryLogFile& temporaryLog, RunFigures figures,
    const std::function<void()>& unload)
{
    const auto began = Clock::now();
    std::optional<LiveTable> table;
    if (!options.json && !options.manifestOnly && ::isatty(STDOUT_FILENO))
    {
        table.emplace(stdout);
        output.setLiveTable(&*table);
        if (log.toStandardError() && ::isatty(STDERR_FILENO))
            log.setLiveTable(&*table);
    }
    if (options.manifestOnly)
        output.step("Reading the device manifests of " + std::to_string(cameraCount) + " cameras...");
    else
        output.step("Starting " + std::to_string(cameraCount) + " cameras"
            + (options.seconds ? " for " + std::to_string(*options.seconds) + " s (Ctrl+C stops)..."
                               : std::string(" until Ctrl+C or SIGTERM...")));
    const std::optional<Clock::time_point> deadline =
        options.seconds ? std::optional(began + std::chrono::seconds(*options.seconds)) : std::nullopt;
    auto nextDraw = Clock::now();
    figures.rssIntervalSeconds = kRssIntervalSeconds;
    figures.rssKiB.push_back(residentKiB());
    auto nextSample = began + std::chrono::seconds(kRssIntervalSeconds);
    const std::optional<Clock::time_point> noChurn;
    std::optional<Clock::time_point> nextChurn = options.churnFraction > 0.0
        ? std::optional(began + std::chrono::seconds(options.churnSeconds))
        : noChurn;
    for (;;)
    {
        std::optional<Clock::time_point> wakeAt = deadline;
        if (table)
            wakeAt = std::min(wakeAt.value_or(Clock::time_point::max()), nextDraw);
        if (!options.manifestOnly)
            wakeAt = std::min({wakeAt.value_or(Clock::time_point::max()), nextSample,
                nextChurn.value_or(Clock::time_point::max())});
        const EndSignals::Woken woken = ends.wait(wakeAt);
        if (woken == EndSignals::Woken::signal || (deadline && Clock::now() >= *deadline))
            break;
        // Nothing more to wait for: every camera described, or none running.
        if (fleet.startsDone() && (options.manifestOnly || fleet.count(Fleet::State::started) == 0))
            break;
        if (Clock::now() >= nextSample)
        {
            figures.rssKiB.push_back(residentKiB());
            nextSample += std::chrono::seconds(kRssIntervalSeconds);
        }
        if (nextChurn && Clock::now() >= *nextChurn)
        {
            // No round in the last period of a timed run: its starts get a period to finish.
            const auto period = std::chrono::seconds(options.churnSeconds);
            if (!deadline || *nextChurn + period < *deadline)
                fleet.churn(options.churnFraction);
            *nextChurn += period;
        }
        // Redrawn at most every kTableRefresh, however often the starts wake this thread.
        if (table && Clock::now() >= nextDraw)
        {
            table->draw(fleet.tableRows(kTableRowsMax, Clock::now() - began));
            nextDraw = Clock::now() + kTableRefresh;
        }
    }

    const bool startsRunning = fleet.end();
    if (table)
    {
        table->finish();
        output.setLiveTable(nullptr);
        log.setLiveTable(nullptr);
    }
    const auto runTime = Clock::now() - began;
    if (!options.manifestOnly)
        figures.rssKiB.push_back(residentKiB());
    else
        figures.rssKiB.clear();
    const int status = fleet.exitStatus();
    if (startsRunning)
    {
        fleet.printSummary(runTime, figures);
        endWhileStartsRun(output, status, temporaryLog);
    }
    unload();
    figures.afterUnload = readProcessFigures();
    fleet.printSummary(runTime, figures);
    return status;
}

int run(
    const Options& options, const std::string& logPath, const Output& output, EndSignals& ends, HostLog& log)
{
    std::vector<CameraEntry> cameras;
    if (!options.camerasFile.empty())
    {
        std::string error;
        std::vector<std::string> warnings;
        auto read = readCamerasFile(options.camerasFile, &error, &warnings);
        if (!read)
        {
            output.failure(error);
            return kExitUsage;
        }
        for (const std::string& warning: warnings)
            output.failure("warning: " + warning);
        cameras = std::move(*read);
    }
    else if (!options.url.empty())
    {
        CameraEntry camera;
        camera.url = options.url;
        camera.shownUrl = withoutUserInfo(options.url);
        camera.user = options.user;
        camera.password = options.password;
        camera.vendor = options.vendor;
        cameras.push_back(std::move(camera));
    }

    // Both outlive the plugin and the library, so that the plugin's last lines are read (and
    // shown) before the file goes.
    TemporaryLogFile temporaryLog;
    const std::unique_ptr<LogFollower> pluginLog = followPluginLog(logPath, output, log, temporaryLog);
    if (logPath != "-")
    {
        s_logNote = "The plugin's log of this run is in " + logPath
            + (logLevel(options) < kDefaultLogLevel ? " (without the plugin's lines, which are at level "
                        + std::to_string(kDefaultLogLevel) + ")."
                                                    : ".");
    }

    const std::string pluginPath = options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath;
    RunFigures figures;
    figures.beforeLoad = readProcessFigures();
    std::string error;
    auto library = PluginLibrary::load(pluginPath, &error);
    if (!library)
    {
        output.failure("cannot load the plugin " + pluginPath + ": " + error);
        return kExitLoadFailed;
    }
    // Released before the library goes (declared after it).
    auto plugin = queryInterface<sdk::metadata::Plugin>(
        adopt(library->createPlugin()).get(), sdk::metadata::IID_Plugin);
    if (!plugin)
    {
        output.failure(pluginPath + " is not a metadata plugin: it answers no metadata plugin interface");
        return kExitLoadFailed;
    }

    sdk::Error sdkError = sdk::noError;
    const char* driverManifestText = plugin->capabilitiesManifest(&sdkError);
    output.plugin(
        plugin->name(), pluginFileVersion(pluginPath), driverManifestText ? driverManifestText : "");
    output.step("Plugin file " + pluginPath + ".");
    if (cameras.empty())
        return kExitOk; //< --manifest alone.

    const DriverManifest driverManifest = readDriverManifest(driverManifestText ? driverManifestText : "");
    FleetSettings settings;
    settings.stateDependentTypes = driverManifest.stateDependentTypes;
    if (options.allEvents)
    {
        settings.eventTypes = driverManifest.eventTypes;
    }
    else
    {
        for (const std::string& text: options.events)
        {
            const auto guid = driverManifest.eventType(text);
            if (!guid)
            {
                output.failure("--events: \"" + shownText(text)
                    + "\" is neither an event type identifier (8-4-4-4-12 hexadecimal) nor an internal name "
                      "of "
                      "the driver manifest ("
                    + driverManifest.namesText() + ") (see vca-host --help)");
                return kExitUsage;
            }
            settings.eventTypes.push_back(*guid);
        }
    }
    settings.manifestOnly = options.manifestOnly;
    settings.single = options.camerasFile.empty();
    settings.quiet = !settings.single && !options.json && !options.manifestOnly && ::isatty(STDOUT_FILENO);
    settings.failingStepHint = failingStepHint(options, logPath);
    settings.workers = options.startThreads;
    settings.pluginLog = pluginLog.get();

    const std::size_t cameraCount = cameras.size();
    Fleet fleet(plugin.get(), std::move(cameras), std::move(settings), output, ends);
    fleet.begin();
    if (options.camerasFile.empty())
    {
        const int status = runOne(fleet, options, output, ends, temporaryLog);
        sayWhereTheLogIs(output);
        return status;
    }
    // Managers before the plugin, the plugin before its library.
    const auto unload = [&]
    {
        fleet.release();
        plugin.reset();
        library.reset();
    };
    const int status =
        runMany(fleet, options, output, ends, log, cameraCount, temporaryLog, std::move(figures), unload);
    sayWhereTheLogIs(output);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts, so that every thread of the plugin inherits the blocked
    // signals and they reach only the main thread's wait.
    EndSignals ends;

    std::string error;
    const auto options = parseOptions(argc, argv, &error);
    if (!options)
    {
        // One line: what is wrong, and where to read more.
        std::fprintf(stderr, "vca-host: %s (see vca-host --help)\n", error.c_str());
        return kExitUsage;
    }
    if (options->help)
    {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }

    const Output output(options->json);
    for (const std::string& warning: options->warnings)
        output.failure("warning: " + warning);
    // Outlives the plugin, which writes to it until it is released.
    HostLog log;
    const std::string logPath = chooseLogPath(*options);
    if (!setUpLogging(*options, logPath, output, log))
        return kExitUsage;
    if (!options->checkLoadPath.empty())
    {
        // As the check: Ctrl+C ends it, and the loader or probe it runs, as any program.
        ends.unblock();
        return runCheckLoad(options->checkLoadPath, options->json);
    }
    if (options->check)
    {
        // The check runs on this thread and starts no plugin: Ctrl+C ends it as any program.
        ends.unblock();
        return runCheck(*options, output);
    }
    return run(*options, logPath, output, ends, log);
}
