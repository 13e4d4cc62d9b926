#include "fleet.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include <QtCore/QJsonArray>

#include <vca_host/support.h>

namespace vca_host {

namespace sdk = vek::sdk;

// One camera's receiver of packets: counts them, times the stops and prints the events. The
// events that come before the camera's start line is printed wait for it.
class CameraHandler: public sdk::metadata::MetadataHandler
{
public:
    CameraHandler(const CameraEntry& camera, const Output& output, const FleetSettings& settings):
        m_camera(camera),
        m_output(output),
        m_settings(settings)
    {
    }

    void handleMetadata(sdk::Error error, sdk::metadata::MetadataPacket* packet) override
    {
        const RecordedPacket record = readPacket(error, packet);
        std::lock_guard lock(m_mutex);
        ++m_stats.packets;
        if (m_stopped)
            ++m_stats.packetsAfterStop;
        for (const RecordedEvent& event: record.events)
            count(event, record.receivedAt);
        if (!m_announced)
            m_held.push_back(record);
        else
            print(record);
    }

    // The camera's start line is out: events are printed from now on.
    void announce()
    {
        std::lock_guard lock(m_mutex);
        m_announced = true;
        for (const RecordedPacket& record: m_held)
            print(record);
        m_held.clear();
    }

    // stopFetchingMetadata returned: no packet may come until the next start. The events still
    // running end with the stop, without a stopped packet; one whose stopped packet was due
    // before the stop was left running.
    void stopped()
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (const std::string& type: m_running)
        {
            if (now - m_lastStarted[type] > kEventHoldTime + kStopTolerance)
                ++m_stats.eventsLeftRunning;
            else
                ++m_stats.eventsEndedByStop;
        }
        m_running.clear();
        m_stats.eventsRunning = 0;
    }

    // A start follows (a restart): packets are expected again.
    void starting()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = false;
    }

    CameraStats stats() const
    {
        std::lock_guard lock(m_mutex);
        return m_stats;
    }

private:
    void count(const RecordedEvent& event, std::chrono::steady_clock::time_point at)
    {
        const bool timed = m_settings.stateDependentTypes.contains(event.eventTypeIdText);
        m_stats.lastEvent = (event.active ? "+" : "-") + event.description;
        if (event.active)
        {
            ++m_stats.startedPackets;
            m_lastStarted[event.eventTypeIdText] = at;
            if (timed)
                m_running.insert(event.eventTypeIdText);
        }
        else
        {
            ++m_stats.stoppedPackets;
            m_running.erase(event.eventTypeIdText);
            const auto started = m_lastStarted.find(event.eventTypeIdText);
            if (started == m_lastStarted.end())
            {
                ++m_stats.stopsUnmatched;
            }
            else
            {
                const double errorMs =
                    std::chrono::duration<double, std::milli>(at - started->second - kEventHoldTime).count();
                const double toleranceMs = std::chrono::duration<double, std::milli>(kStopTolerance).count();
                if (errorMs < -toleranceMs)
                    ++m_stats.stopsEarly;
                else if (errorMs > toleranceMs)
                    ++m_stats.stopsLate;
                else
                    ++m_stats.stopsOnTime;
                if (std::fabs(errorMs) > std::fabs(m_stats.largestStopErrorMs))
                    m_stats.largestStopErrorMs = errorMs;
            }
        }
        m_stats.eventsRunning = static_cast<int>(m_running.size());
    }

    void print(const RecordedPacket& record) const
    {
        if (!m_settings.quiet)
            m_output.event(record, m_settings.single ? nullptr : &m_camera);
    }

    const CameraEntry& m_camera;
    const Output& m_output;
    const FleetSettings& m_settings;
    mutable std::mutex m_mutex;
    bool m_announced = false;
    bool m_stopped = false;
    std::vector<RecordedPacket> m_held;
    CameraStats m_stats;
    std::map<std::string, std::chrono::steady_clock::time_point> m_lastStarted;
    std::set<std::string> m_running;
};

struct Fleet::Camera
{
    Camera(CameraEntry cameraEntry, const Output& output, const FleetSettings& settings):
        entry(std::move(cameraEntry)),
        handler(entry, output, settings)
    {
    }

    const CameraEntry entry;
    CameraHandler handler; //< Outlives the manager, which borrows it.
    Ref<sdk::metadata::CameraManager> manager; //< Set once started; touched by one thread at a time.
    State state = State::waiting;
    std::optional<int> startError;
    std::int64_t startMs = 0;
    std::string reason; //< Why it did not start, as far as the host can tell.
    int restarts = 0; //< By churn().
    ConnectionStats connection; //< Under m_logMutex.
};

namespace {

// Why a start failed, from the plugin's lines of the start: its last line, which names the failing
// step, or, when the plugin followed that line with the cause ("Cause: ..."), both.
std::string failureReason(const std::string& last, const std::string& beforeLast)
{
    // A manager's line begins with its source file ("manager.cpp: ").
    std::string_view text = last;
    if (const std::size_t source = text.find(".cpp: "); source != std::string_view::npos)
        text.remove_prefix(source + 6);
    if (!text.starts_with("Cause: ") || beforeLast.empty())
        return last;
    return beforeLast + " " + std::string(text);
}

const char* stateName(Fleet::State state)
{
    switch (state)
    {
        case Fleet::State::waiting: return "waiting";
        case Fleet::State::starting: return "starting";
        case Fleet::State::started: return "started";
        case Fleet::State::failed: return "FAILED";
        case Fleet::State::notServed: return "not served";
        case Fleet::State::described: return "described";
        case Fleet::State::stopping: return "stopping";
        case Fleet::State::stopped: return "stopped";
    }
    return "?";
}

std::string fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

} // namespace

Fleet::Fleet(sdk::metadata::Plugin* plugin, std::vector<CameraEntry> cameras, FleetSettings settings,
    const Output& output, EndSignals& ends):
    m_plugin(plugin),
    m_settings(std::move(settings)),
    m_output(output),
    m_signals(ends)
{
    for (CameraEntry& entry: cameras)
        m_cameras.push_back(std::make_unique<Camera>(std::move(entry), m_output, m_settings));
    if (m_settings.pluginLog)
        m_settings.pluginLog->setListener(this);
}

Fleet::~Fleet()
{
    release();
}

void Fleet::release()
{
    for (std::thread& worker: m_workers)
    {
        if (worker.joinable())
            worker.join();
    }
    // Managers go before the handlers they borrow, and all before the plugin (the caller's).
    for (auto& camera: m_cameras)
        camera->manager.reset();
    // No manager is left to write about a camera.
    if (m_settings.pluginLog)
        m_settings.pluginLog->setListener(nullptr);
}

void Fleet::learnContext(Camera& camera, const std::string& context)
{
    std::lock_guard lock(m_logMutex);
    std::vector<Camera*>& cameras = m_byContext[context];
    // A restarted camera's new manager writes in the same context.
    if (std::find(cameras.begin(), cameras.end(), &camera) != cameras.end())
        return;
    cameras.push_back(&camera);
    // Cameras that share an address cannot be told apart in the log: none of them is counted.
    for (Camera* same: cameras)
        same->connection = ConnectionStats{cameras.size() == 1};
}

void Fleet::onLine(const LogLine& logLine)
{
    std::lock_guard lock(m_logMutex);
    if (const auto note = m_threadNotes.find(logLine.thread); note != m_threadNotes.end())
    {
        note->second.beforeLast = std::exchange(note->second.last, std::string(logLine.text));
        if (!logLine.context.empty())
            note->second.context.assign(logLine.context);
    }
    if (logLine.context.empty())
        return;
    const auto found = m_byContext.find(logLine.context);
    if (found == m_byContext.end() || found->second.size() != 1)
        return;
    const std::string_view line = logLine.text;
    ConnectionStats& stats = found->second.front()->connection;
    if (line.find("Message received. Type = ") != std::string_view::npos)
    {
        ++stats.messages;
    }
    else if (line.find("Connection to VCA camera notification server established") != std::string_view::npos)
    {
        stats.connected = true;
        ++stats.connections;
    }
    else if (line.find("Next connection attempt in") != std::string_view::npos)
    {
        stats.connected = false;
        ++stats.reconnects;
    }
    else if (line.find("VCA metadata manager destroyed") != std::string_view::npos)
    {
        stats.connected = false;
    }
}

void Fleet::beginNote(long thread)
{
    if (!m_settings.pluginLog)
        return;
    m_settings.pluginLog->readAvailable();
    std::lock_guard lock(m_logMutex);
    m_threadNotes[thread] = ThreadNote{};
}

Fleet::ThreadNote Fleet::endNote(long thread)
{
    if (!m_settings.pluginLog)
        return {};
    m_settings.pluginLog->readAvailable();
    std::lock_guard lock(m_logMutex);
    return std::exchange(m_threadNotes[thread], ThreadNote{});
}

ConnectionStats Fleet::connectionStats(const Camera& camera) const
{
    std::lock_guard lock(m_logMutex);
    return camera.connection;
}

void Fleet::begin()
{
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, m_settings.workers)), m_cameras.size());
    m_workerDone.assign(workers, false);
    for (std::size_t i = 0; i < workers; ++i)
        m_workers.emplace_back([this, i] { work(i); });
}

void Fleet::work(std::size_t worker)
{
    for (;;)
    {
        Camera* camera = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_ending || m_next >= m_cameras.size())
            {
                m_workerDone[worker] = true;
                return;
            }
            camera = m_cameras[m_next++].get();
            camera->state = State::starting;
        }
        runCamera(*camera);
        m_signals.wakeUp();
    }
}

int Fleet::churn(double fraction)
{
    joinFinishedWorkers();
    std::lock_guard lock(m_mutex);
    std::vector<Camera*> started;
    for (auto& camera: m_cameras)
    {
        if (camera->state == State::started)
            started.push_back(camera.get());
    }
    if (m_ending || started.empty())
        return 0;
    const auto count = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::llround(fraction * static_cast<double>(started.size()))), 1,
        started.size());
    std::shuffle(started.begin(), started.end(), m_random);
    started.resize(count);
    // Moved to `stopping` here: the host thread that takes a camera is the one that stops it.
    for (Camera* camera: started)
    {
        camera->state = State::stopping;
        m_restarts.push_back(camera);
    }
    const std::size_t threads =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, m_settings.workers)), count);
    for (std::size_t i = 0; i < threads; ++i)
    {
        const std::size_t worker = m_workers.size();
        m_workerDone.push_back(false);
        m_workers.emplace_back([this, worker] { restartWork(worker); });
    }
    return static_cast<int>(count);
}

void Fleet::restartWork(std::size_t worker)
{
    for (;;)
    {
        Camera* camera = nullptr;
        {
            // Every camera taken is stopped, also when the run is ending: end() waits for that.
            std::lock_guard lock(m_mutex);
            if (m_restarts.empty())
            {
                m_workerDone[worker] = true;
                return;
            }
            camera = m_restarts.front();
            m_restarts.pop_front();
        }
        stopCamera(*camera);
        camera->manager.reset();
        {
            std::lock_guard lock(m_mutex);
            if (m_ending)
                continue;
            camera->state = State::starting;
            ++camera->restarts;
        }
        runCamera(*camera);
        m_signals.wakeUp();
    }
}

// The main thread's: it alone starts and joins host threads.
void Fleet::joinFinishedWorkers()
{
    std::vector<std::size_t> finished;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_workers.size(); ++i)
        {
            if (m_workerDone[i] && m_workers[i].joinable())
                finished.push_back(i);
        }
    }
    for (const std::size_t i: finished)
        m_workers[i].join();
}

void Fleet::runCamera(Camera& camera)
{
    const CameraEntry& entry = camera.entry;
    const CameraEntry* tag = m_settings.single ? nullptr : &entry;
    const auto settle = [&](State state, std::string reason)
    {
        {
            std::lock_guard lock(m_mutex);
            camera.state = state;
            camera.reason = std::move(reason);
        }
        m_changed.notify_all();
    };
    const auto ending = [&]
    {
        std::lock_guard lock(m_mutex);
        return m_ending;
    };

    sdk::CameraInfo info;
    sdk::CameraInfo::setText(info.vendor, entry.vendor.c_str());
    sdk::CameraInfo::setText(info.url, entry.url.c_str());
    sdk::CameraInfo::setText(info.login, entry.user.c_str());
    sdk::CameraInfo::setText(info.password, entry.password.c_str());
    sdk::Error error = sdk::noError;
    Ref<sdk::metadata::CameraManager> manager;
    // The plugin writes on the calling thread, whose lines are told apart by its id.
    const long thread = ::gettid();
    {
        // The manager's first line, written here, carries the context of its later lines.
        beginNote(thread);
        manager = adopt(m_plugin->obtainCameraManager(info, &error));
        const ThreadNote note = endNote(thread);
        if (manager && !note.context.empty())
            learnContext(camera, note.context);
    }
    if (!manager)
    {
        const std::string reason = "the plugin serves vendors whose name begins with \"cap\" (any "
                                   "capitalisation), and the vendor is \""
            + entry.vendor + "\"";
        if (m_settings.single)
            m_output.failure("the plugin does not serve this camera: " + reason + "; check --vendor");
        else
            m_output.failure(entry.shownUrl + ": not served: " + reason + "; check its \"vendor\"");
        settle(State::notServed, "not served: " + reason);
        return;
    }
    if (m_settings.single)
        m_output.step("Camera " + entry.shownUrl + " is served by the plugin.");
    if (ending())
        return settle(camera.restarts > 0 ? State::stopped : State::waiting, {});

    const char* deviceManifest = manager->capabilitiesManifest(&error);
    if (!m_settings.quiet)
        m_output.deviceManifest(deviceManifest ? deviceManifest : "", tag);
    manager->freeManifest(deviceManifest);
    if (m_settings.manifestOnly)
        return settle(State::described, {});
    if (ending())
        return settle(camera.restarts > 0 ? State::stopped : State::waiting, {});

    const auto startedAt = std::chrono::steady_clock::now();
    sdk::Error startError = sdk::noError;
    std::string lastLine;
    camera.handler.starting();
    {
        beginNote(thread);
        startError = manager->startFetchingMetadata(&camera.handler,
            const_cast<vekpl::VEK_GUID*>(m_settings.eventTypes.data()),
            static_cast<int>(m_settings.eventTypes.size()));
        const ThreadNote note = endNote(thread);
        lastLine = failureReason(note.last, note.beforeLast);
    }
    const std::int64_t startMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt)
            .count();

    bool stopNow = false;
    {
        std::lock_guard lock(m_mutex);
        camera.startError = startError;
        camera.startMs = startMs;
        if (startError == sdk::noError)
        {
            camera.manager = std::exchange(manager, {});
            camera.state = m_ending ? State::stopping : State::started;
            stopNow = m_ending;
        }
        else
        {
            camera.state = State::failed;
            camera.reason = lastLine.empty() ? "start failed (error " + std::to_string(startError) + "); "
                    + m_settings.logPlace + " names the failing step"
                                             : lastLine;
        }
    }
    m_changed.notify_all();

    if (startError == sdk::noError)
    {
        if (!m_settings.quiet)
            m_output.start(startError, tag, startMs);
    }
    else
    {
        m_output.start(startError, tag, startMs, lastLine);
        if (m_settings.single)
        {
            m_output.failure("the start failed (error " + std::to_string(startError)
                + "): the plugin could not configure the camera at " + entry.shownUrl + "; "
                + m_settings.logPlace + " names the failing step, and vca-host --check --url "
                + entry.shownUrl + " tells the likely cause");
        }
        manager.reset();
    }
    camera.handler.announce();
    if (stopNow)
        stopCamera(camera);
}

void Fleet::stopCamera(Camera& camera)
{
    // Only the thread that moved the camera to `stopping` gets here, and nobody else touches
    // the manager meanwhile.
    const sdk::Error error = camera.manager->stopFetchingMetadata();
    camera.handler.stopped();
    {
        std::lock_guard lock(m_logMutex);
        camera.connection.connected = false;
    }
    if (!m_settings.quiet || error != sdk::noError)
        m_output.stop(error, m_settings.single ? nullptr : &camera.entry);
    {
        std::lock_guard lock(m_mutex);
        camera.state = State::stopped;
    }
    m_changed.notify_all();
}

bool Fleet::startsDone() const
{
    std::lock_guard lock(m_mutex);
    return std::none_of(m_cameras.begin(), m_cameras.end(),
        [](const auto& camera)
        { return camera->state == State::waiting || camera->state == State::starting; });
}

int Fleet::count(State state) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(
        m_cameras.begin(), m_cameras.end(), [state](const auto& camera) { return camera->state == state; }));
}

bool Fleet::end()
{
    std::vector<Camera*> toStop;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        for (auto& camera: m_cameras)
        {
            if (camera->state == State::started)
            {
                camera->state = State::stopping;
                toStop.push_back(camera.get());
            }
        }
    }
    for (Camera* camera: toStop)
        stopCamera(*camera);

    // A host thread whose start returned after m_ending was set stops its camera itself; a
    // stop is bounded, a start is not waited for.
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock,
        [this]
        {
            return std::none_of(m_cameras.begin(), m_cameras.end(),
                [](const auto& camera) { return camera->state == State::stopping; });
        });
    // What the plugin wrote up to here is in the figures of the summary.
    if (m_settings.pluginLog)
    {
        lock.unlock();
        m_settings.pluginLog->readAvailable();
        lock.lock();
    }
    const bool startsRunning = std::any_of(m_cameras.begin(), m_cameras.end(),
        [](const auto& camera) { return camera->state == State::starting; });
    if (!startsRunning)
        return false;
    // The process ends without the destructor: a thread that has finished is joined all the
    // same, one still in a start is left to the end of the process.
    for (std::size_t i = 0; i < m_workers.size(); ++i)
    {
        if (m_workerDone[i] && m_workers[i].joinable())
        {
            lock.unlock();
            m_workers[i].join();
            lock.lock();
        }
    }
    return true;
}

int Fleet::exitStatus() const
{
    std::lock_guard lock(m_mutex);
    const bool allServed = std::all_of(m_cameras.begin(), m_cameras.end(),
        [this](const auto& camera)
        {
            if (m_settings.manifestOnly)
                return camera->state == State::described;
            return camera->state == State::started || camera->state == State::stopping
                || camera->state == State::stopped;
        });
    return allServed ? 0 : 1;
}

void Fleet::printSummary(std::chrono::steady_clock::duration runTime, const RunFigures& figures) const
{
    std::lock_guard lock(m_mutex);
    int started = 0;
    int failed = 0;
    int notServed = 0;
    int unfinished = 0;
    int notAttempted = 0;
    int described = 0;
    CameraStats total;
    std::int64_t longestStartMs = -1;
    const Camera* longest = nullptr;
    QJsonArray failures;
    std::vector<std::string> failureLines;
    int tracked = 0;
    int everConnected = 0;
    std::int64_t reconnects = 0;
    std::int64_t messages = 0;
    std::int64_t restarts = 0;
    for (const auto& camera: m_cameras)
    {
        restarts += camera->restarts;
        const ConnectionStats connection = connectionStats(*camera);
        if (connection.known)
        {
            ++tracked;
            everConnected += connection.connections > 0 ? 1 : 0;
            reconnects += connection.reconnects;
            messages += connection.messages;
        }
        const CameraStats stats = camera->handler.stats();
        total.packets += stats.packets;
        total.startedPackets += stats.startedPackets;
        total.stoppedPackets += stats.stoppedPackets;
        total.stopsOnTime += stats.stopsOnTime;
        total.stopsEarly += stats.stopsEarly;
        total.stopsLate += stats.stopsLate;
        total.stopsUnmatched += stats.stopsUnmatched;
        total.packetsAfterStop += stats.packetsAfterStop;
        total.eventsEndedByStop += stats.eventsEndedByStop;
        total.eventsLeftRunning += stats.eventsLeftRunning;
        if (std::fabs(stats.largestStopErrorMs) > std::fabs(total.largestStopErrorMs))
            total.largestStopErrorMs = stats.largestStopErrorMs;
        if (camera->startError && camera->startMs > longestStartMs)
        {
            longestStartMs = camera->startMs;
            longest = camera.get();
        }

        const char* result = nullptr;
        std::string reason = camera->reason;
        switch (camera->state)
        {
            case State::started:
            case State::stopping:
            case State::stopped: ++started; break;
            case State::described: ++described; break;
            case State::failed:
                ++failed;
                result = "failed";
                break;
            case State::notServed:
                ++notServed;
                result = "notServed";
                break;
            case State::starting:
                ++unfinished;
                result = "unfinished";
                reason = "its start was still running when the run ended (the camera answers slowly or "
                         "not at all: try vca-host --check --url "
                    + camera->entry.shownUrl + ")";
                break;
            case State::waiting:
                ++notAttempted;
                result = "notAttempted";
                reason = "the run ended before its start";
                break;
        }
        if (!result)
            continue;
        QJsonObject failure{{"camera", QString::fromStdString(camera->entry.shownUrl)}, {"result", result},
            {"reason", QString::fromStdString(reason)}};
        if (!camera->entry.name.empty())
            failure.insert("name", QString::fromStdString(camera->entry.name));
        if (camera->startError)
            failure.insert("error", *camera->startError);
        failures.append(failure);
        failureLines.push_back("  " + camera->entry.shownUrl
            + (camera->entry.name.empty() ? "" : " (" + camera->entry.name + ")") + ": " + result
            + (camera->startError ? " (error " + std::to_string(*camera->startError) + ")" : "") + ": "
            + reason);
    }
    const double seconds = std::chrono::duration<double>(runTime).count();
    const std::int64_t linesLost = m_settings.pluginLog ? m_settings.pluginLog->linesLost() : 0;
    const std::int64_t stops = total.stopsOnTime + total.stopsEarly + total.stopsLate;

    if (m_output.json())
    {
        QJsonObject summary{
            {"kind", "summary"},
            {"cameras", static_cast<int>(m_cameras.size())},
            {"started", started},
            {"failed", failed},
            {"notServed", notServed},
            {"unfinished", unfinished},
            {"notAttempted", notAttempted},
            {"failures", failures},
            {"packets", static_cast<qint64>(total.packets)},
            {"startedPackets", static_cast<qint64>(total.startedPackets)},
            {"stoppedPackets", static_cast<qint64>(total.stoppedPackets)},
            {"stopsOnTime", static_cast<qint64>(total.stopsOnTime)},
            {"stopsEarly", static_cast<qint64>(total.stopsEarly)},
            {"stopsLate", static_cast<qint64>(total.stopsLate)},
            {"stopsUnmatched", static_cast<qint64>(total.stopsUnmatched)},
            {"stopToleranceMs", static_cast<qint64>(kStopTolerance.count())},
            {"largestStopErrorMs", std::round(total.largestStopErrorMs * 1000.0) / 1000.0},
            {"seconds", std::round(seconds * 1000.0) / 1000.0},
        };
        if (m_settings.manifestOnly)
            summary.insert("described", described);
        summary.insert("restarts", static_cast<qint64>(restarts));
        summary.insert("packetsAfterStop", static_cast<qint64>(total.packetsAfterStop));
        summary.insert("eventsEndedByStop", static_cast<qint64>(total.eventsEndedByStop));
        summary.insert("eventsLeftRunning", static_cast<qint64>(total.eventsLeftRunning));
        addRunFigures(summary, figures);
        // From the plugin's log, for the cameras whose lines reached vca-host.
        if (tracked > 0)
        {
            summary.insert("camerasInLog", tracked);
            summary.insert("connected", everConnected);
            summary.insert("reconnects", static_cast<qint64>(reconnects));
            summary.insert("messages", static_cast<qint64>(messages));
            summary.insert("logLinesLost", static_cast<qint64>(linesLost));
        }
        if (longest)
        {
            summary.insert("longestStartMs", static_cast<qint64>(longestStartMs));
            summary.insert("longestStartCamera", QString::fromStdString(longest->entry.shownUrl));
        }
        m_output.object(summary);
        return;
    }

    std::string line =
        "Summary: " + std::to_string(m_cameras.size()) + " cameras in " + fixed(seconds, 1) + " s: ";
    line += m_settings.manifestOnly ? std::to_string(described) + " described"
                                    : std::to_string(started) + " started";
    line += ", " + std::to_string(failed) + " failed";
    if (notServed)
        line += ", " + std::to_string(notServed) + " not served";
    if (unfinished)
        line += ", " + std::to_string(unfinished) + " still starting";
    if (notAttempted)
        line += ", " + std::to_string(notAttempted) + " not attempted";
    m_output.step(line + ".");
    for (const std::string& failureLine: failureLines)
        m_output.step(failureLine);
    m_output.step("Packets: " + std::to_string(total.packets) + " (" + std::to_string(total.startedPackets)
        + " started, " + std::to_string(total.stoppedPackets) + " stopped); stops on time (3000 ms ± "
        + std::to_string(kStopTolerance.count()) + " ms): " + std::to_string(total.stopsOnTime) + " of "
        + std::to_string(stops) + ", " + std::to_string(total.stopsEarly) + " early, "
        + std::to_string(total.stopsLate) + " late; largest error " + fixed(total.largestStopErrorMs, 1)
        + " ms.");
    m_output.step("Restarts: " + std::to_string(restarts)
        + "; packets after a stop: " + std::to_string(total.packetsAfterStop)
        + "; events ended by a stop: " + std::to_string(total.eventsEndedByStop)
        + ", left running past their stop: " + std::to_string(total.eventsLeftRunning) + ".");
    m_output.step(runFiguresLine(figures));
    if (tracked > 0)
    {
        m_output.step("From the plugin's log (" + std::to_string(tracked)
            + " cameras): " + std::to_string(everConnected) + " connected, " + std::to_string(reconnects)
            + " reconnections scheduled, " + std::to_string(messages) + " notification messages"
            + (linesLost > 0 ? "; at least that many, as the log lost " + std::to_string(linesLost)
                        + " lines (beyond the logging library's rate bound, or too long to read back)."
                             : "."));
    }
    if (longest)
        m_output.step(
            "Longest start: " + std::to_string(longestStartMs) + " ms (" + longest->entry.shownUrl + ").");
}

std::vector<std::string> Fleet::tableRows(
    std::size_t maxRows, std::chrono::steady_clock::duration runTime) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> rows;
    std::map<State, int> states;
    std::int64_t packets = 0;
    int running = 0;
    int connected = 0;
    std::int64_t reconnects = 0;
    const auto shown = [](const CameraEntry& entry)
    { return entry.shownUrl + (entry.name.empty() ? "" : " (" + entry.name + ")"); };
    std::size_t urlWidth = 6;
    for (const auto& camera: m_cameras)
        urlWidth = std::max(urlWidth, shown(camera->entry).size() + 1);
    const bool perCamera = m_cameras.size() <= maxRows;
    if (perCamera)
    {
        rows.push_back(padded("CAMERA", urlWidth) + padded("STATE", 12) + padded("START", 10)
            + padded("CONN", 6) + padded("MSGS", 8) + padded("RECONN", 8) + padded("PACKETS", 9)
            + padded("RUNNING", 9) + "LAST");
    }
    for (const auto& camera: m_cameras)
    {
        const CameraStats stats = camera->handler.stats();
        const ConnectionStats connection = connectionStats(*camera);
        ++states[camera->state];
        packets += stats.packets;
        running += stats.eventsRunning;
        connected += connection.connected ? 1 : 0;
        reconnects += connection.reconnects;
        if (!perCamera)
            continue;
        const auto known = [&](std::int64_t value) { return connection.known ? std::to_string(value) : "-"; };
        rows.push_back(padded(shown(camera->entry), urlWidth) + padded(stateName(camera->state), 12)
            + padded(camera->startError ? std::to_string(camera->startMs) + " ms" : "", 10)
            + padded(connection.known ? (connection.connected ? "yes" : "no") : "-", 6)
            + padded(known(connection.messages), 8) + padded(known(connection.reconnects), 8)
            + padded(std::to_string(stats.packets), 9) + padded(std::to_string(stats.eventsRunning), 9)
            + (camera->state == State::failed || camera->state == State::notServed ? camera->reason
                                                                                   : stats.lastEvent));
    }
    const auto of = [&](State state) { return std::to_string(states[state]); };
    rows.push_back(std::to_string(m_cameras.size()) + " cameras, "
        + fixed(std::chrono::duration<double>(runTime).count(), 0) + " s: " + of(State::waiting)
        + " waiting, " + of(State::starting) + " starting, "
        + std::to_string(states[State::started] + states[State::stopping] + states[State::stopped])
        + " started, " + std::to_string(states[State::failed] + states[State::notServed]) + " failed | "
        + std::to_string(connected) + " connected, " + std::to_string(reconnects) + " reconnects | packets "
        + std::to_string(packets) + " | events running " + std::to_string(running));
    return rows;
}

} // namespace vca_host
