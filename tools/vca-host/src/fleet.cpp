/*
 * Runs many cameras of one plugin side by side and tracks each from its first attempt to its stop.
 * begin() spawns host threads on work(), which hands cameras in order to runCamera(); churn()
 * queues started cameras for threads on restartWork(), which stop and run them again; end() stops
 * what is left. m_mutex guards the camera states and the queues, and m_changed tells end() when a
 * state has changed. Summary, table and exit status are drawn from those states, the handlers'
 * counts and the plugin's log.
 */
#include "fleet.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include <vca_host/shown_text.h>
#include <vca_host/support.h>

namespace vca_host {

namespace sdk = vek::sdk;

// One camera with all that its run needs. The order of the members matters: handler is built from
// the entry member, so entry comes before it, and manager comes after handler so that it is
// destroyed first.
struct Fleet::Camera
{
    Camera(std::size_t cameraIndex, CameraEntry cameraEntry, const Output& output, HandlerSettings settings):
        index(cameraIndex),
        entry(std::move(cameraEntry)),
        handler(entry, output, settings)
    {
    }

    const std::size_t index; //< In the cameras file: how the log figures know it.

    const CameraEntry entry;
    CameraHandler handler; //< Outlives the manager, which borrows it.
    Ref<sdk::metadata::CameraManager> manager; //< Set once started; touched by one thread at a time.
    State state = State::waiting;
    // Empty until a start has returned, then its result, noError included. After a restart it is
    // that of the latest start, as is startMs.
    std::optional<int> startError;
    std::int64_t startMs = 0;
    std::int64_t attemptedAfterMs = -1; //< When its first start began, after the run's; -1 not yet.
    std::string reason; //< Why it did not start, as far as the host can tell.
    int restarts = 0; //< By churn().
};

namespace {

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

// What the summary's figures call a state.
const char* stateKey(Fleet::State state)
{
    switch (state)
    {
        case Fleet::State::waiting: return "notAttempted";
        case Fleet::State::starting: return "unfinished";
        case Fleet::State::started:
        case Fleet::State::stopping:
        case Fleet::State::stopped: return "started";
        case Fleet::State::failed: return "failed";
        case Fleet::State::notServed: return "notServed";
        case Fleet::State::described: return "described";
    }
    return "unknown";
}

// Text that is already wide enough is returned whole, so a long value pushes the later columns
// right instead of being cut.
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
    m_signals(ends),
    m_log(m_settings.pluginLog)
{
    HandlerSettings handlerSettings;
    // Points into m_settings, not into the parameter, which has been moved from by now.
    handlerSettings.stateDependentTypes = &m_settings.stateDependentTypes;
    handlerSettings.printEvents = !m_settings.quiet;
    handlerSettings.tagged = !m_settings.single;
    // The size before each insertion becomes the camera's index, so indexes follow the order of
    // the list. Each Camera is allocated on its own, so raw pointers to it, as in m_restarts, stay
    // valid.
    for (CameraEntry& entry: cameras)
        m_cameras.push_back(
            std::make_unique<Camera>(m_cameras.size(), std::move(entry), m_output, handlerSettings));
}

Fleet::~Fleet()
{
    release();
}

void Fleet::release()
{
    // Waits for every host thread, including one still inside a start, since such a thread uses
    // its camera and the plugin until it returns.
    for (HostThread& worker: m_workers)
        worker.join();
    // Managers go before the handlers they borrow, and all before the plugin (the caller's).
    for (auto& camera: m_cameras)
        camera->manager.reset();
    // No manager is left to write about a camera.
    m_log.detach();
}

std::size_t Fleet::spawn(std::size_t count, void (Fleet::*body)(std::size_t))
{
    // m_workers is the main thread's alone; m_workerDone is shared with the threads.
    std::size_t made = 0;
    std::string error;
    for (; made < count; ++made)
    {
        // The thread's index in m_workers and m_workerDone, which must stay in step: the thread
        // sets its flag under this index when it runs out of work.
        const std::size_t worker = m_workers.size();
        {
            std::lock_guard lock(m_mutex);
            // Added before the thread starts, because a quick thread may set its flag before
            // start() has returned here. It is taken back when the thread cannot be made.
            m_workerDone.push_back(false);
        }
        HostThread thread;
        if (!thread.start([this, body, worker] { (this->*body)(worker); }, &error))
        {
            std::lock_guard lock(m_mutex);
            m_workerDone.pop_back();
            break;
        }
        m_workers.push_back(std::move(thread));
    }
    // Reported once per fleet, though churn() may run short again in later rounds.
    if (made < count && !m_threadsShort)
    {
        // The starts are not lost: the threads there are take them in turn.
        m_threadsShort = true;
        m_output.failure("the system gave only " + std::to_string(m_workers.size()) + " host threads ("
            + error + "): the other starts wait for them");
    }
    return made;
}

void Fleet::begin()
{
    // A thread per start, as a server starts its cameras: none waits behind a slow one.
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(1, m_settings.workers)), m_cameras.size());
    {
        std::lock_guard lock(m_mutex);
        // Set before any thread exists, since work() measures each camera's attempt time from it.
        m_began = std::chrono::steady_clock::now();
    }
    spawn(workers, &Fleet::work);
}

void Fleet::work(std::size_t worker)
{
    for (;;)
    {
        Camera* camera = nullptr;
        {
            std::lock_guard lock(m_mutex);
            // Cameras not yet taken when the run ends stay in waiting, and the summary lists them
            // as not attempted.
            if (m_ending || m_next >= m_cameras.size())
            {
                m_workerDone[worker] = true;
                return;
            }
            camera = m_cameras[m_next++].get();
            // Changed under the same lock that takes the camera, so startsDone() cannot see it as
            // neither waiting nor starting.
            camera->state = State::starting;
            camera->attemptedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - m_began)
                                           .count();
        }
        runCamera(*camera);
        m_signals.wakeUp();
    }
}

int Fleet::churn(double fraction)
{
    // Called before the lock is taken, as it takes m_mutex itself. Joined threads keep their
    // places in m_workers, so the indexes of later ones still fit.
    joinFinishedWorkers();
    std::unique_lock lock(m_mutex);
    std::vector<Camera*> started;
    for (auto& camera: m_cameras)
    {
        if (camera->state == State::started)
            started.push_back(camera.get());
    }
    if (m_ending || started.empty())
        return 0;
    // Rounded to the nearest camera, but at least one and at most all: 0.25 of 10 is 2.5 and gives
    // 3, while 0.01 of 20 is 0.2 and gives 1.
    const auto count = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::llround(fraction * static_cast<double>(started.size()))), 1,
        started.size());
    // The shuffle makes the first `count` entries a random choice, without picking a camera twice.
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
    // spawn() and the new threads take the same mutex.
    lock.unlock();
    // One thread is enough to work through the queue, so only a round with none at all has to be
    // undone.
    if (spawn(threads, &Fleet::restartWork) == 0)
    {
        // No thread to restart them: this round leaves running those that no host thread of an
        // earlier round has taken meanwhile.
        lock.lock();
        int left = 0;
        for (Camera* camera: started)
        {
            const auto queued = std::find(m_restarts.begin(), m_restarts.end(), camera);
            if (queued == m_restarts.end())
                continue;
            m_restarts.erase(queued);
            camera->state = State::started;
            ++left;
        }
        // The cameras an earlier round's thread took are the ones restarted: with 5 queued and 3
        // put back, the result is 2.
        return static_cast<int>(count) - left;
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
        // runCamera() obtains a new manager, so the old one is let go first. No lock is needed:
        // the camera is still this thread's, and release() joins the threads before it touches
        // managers.
        camera->manager.reset();
        {
            std::lock_guard lock(m_mutex);
            // The camera stays stopped and the loop goes on, because other queued cameras are in
            // stopping and end() waits until none is.
            if (m_ending)
                continue;
            // Set together with the count of restarts, which runCamera() reads to choose the state
            // of a camera whose run ends before its start.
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
    // Joined without the lock, so that the other host threads are not held up. These threads have
    // set their flag as their last step, so the wait is short.
    for (const std::size_t i: finished)
        m_workers[i].join();
}

// Takes one camera through obtaining its manager, reading its manifest and starting its metadata,
// on the calling host thread. The plugin is called without m_mutex, so a slow camera holds up
// neither the other threads nor the table. Each way out leaves the camera in a settled state, or
// in stopping followed by its stop.
void Fleet::runCamera(Camera& camera)
{
    const CameraEntry& entry = camera.entry;
    const CameraEntry* tag = m_settings.single ? nullptr : &entry;
    // Sets state and reason together under the lock, so a reader never sees one without the other,
    // and then wakes a waiting end().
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
        m_log.beginNote(thread);
        manager = adopt(m_plugin->obtainCameraManager(info, &error));
        const ThreadNote note = m_log.endNote(thread);
        if (manager && !note.context.empty())
            m_log.learnContext(camera.index, note.context);
    }
    // The camera ends here for the whole run: work() takes each camera once, and churn() picks
    // only started ones.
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
    // A camera that was restarted has already been served, so it counts as stopped and keeps the
    // exit status good. One on its first start goes back to waiting and is reported as not
    // attempted.
    if (ending())
        return settle(camera.restarts > 0 ? State::stopped : State::waiting, {});

    m_log.beginNote(thread);
    const char* deviceManifest = manager->capabilitiesManifest(&error);
    const ThreadNote manifestNote = m_log.endNote(thread);
    // Copied while the plugin's text is still held, since it is used after this and the original
    // is given back below. A null manifest becomes empty text.
    const std::string manifestText = deviceManifest ? deviceManifest : "";
    // Without the plugin's log, an empty manifest may be either.
    RulesState rules = RulesState::noEnabledRule;
    // The order decides: a manifest with text proves an enabled rule, then comes what the plugin
    // wrote during the call, then whether its log is read at all. Only when none of these applies
    // does an empty manifest mean that no rule is enabled.
    if (!manifestText.empty())
        rules = RulesState::enabledRule;
    else if (manifestNote.rulesStateUnread)
        rules = RulesState::unread;
    else if (!m_log.reading())
        rules = RulesState::untold;
    if (!m_settings.quiet)
        m_output.deviceManifest(manifestText, rules, tag);
    manager->freeManifest(deviceManifest);
    // The manager is released on return, so a manifest-only run never starts metadata.
    if (m_settings.manifestOnly)
        return settle(State::described, {});
    if (ending())
        return settle(camera.restarts > 0 ? State::stopped : State::waiting, {});

    const auto startedAt = std::chrono::steady_clock::now();
    sdk::Error startError = sdk::noError;
    std::string lastLine;
    camera.handler.starting();
    {
        // The note covers just the start call, so the reason drawn from it comes from what this
        // thread wrote during that start.
        m_log.beginNote(thread);
        startError = manager->startFetchingMetadata(&camera.handler,
            const_cast<vekpl::VEK_GUID*>(m_settings.eventTypes.data()),
            static_cast<int>(m_settings.eventTypes.size()));
        lastLine = failureReason(m_log.endNote(thread));
    }
    const std::int64_t startMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt)
            .count();

    bool stopNow = false;
    {
        // This lock settles who stops the camera. If m_ending is not yet set, the camera becomes
        // started and end() will find it; if it is set, end() has already made its list, so the
        // camera goes to stopping and this thread stops it below.
        std::lock_guard lock(m_mutex);
        camera.startError = startError;
        camera.startMs = startMs;
        if (startError == sdk::noError)
        {
            // Handed over only on success, so camera.manager is set exactly when there is
            // something to stop.
            camera.manager = std::exchange(manager, {});
            camera.state = m_ending ? State::stopping : State::started;
            stopNow = m_ending;
        }
        else
        {
            camera.state = State::failed;
            // The plugin's own line is preferred; the error text with the hint stands in when it
            // wrote none that fits.
            camera.reason = lastLine.empty()
                ? "start failed with " + errorText(startError) + "; " + m_settings.failingStepHint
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
        m_output.start(startError, tag, startMs, camera.reason);
        if (m_settings.single)
        {
            m_output.failure("the start failed with " + errorText(startError) + " at " + entry.shownUrl + "; "
                + m_settings.failingStepHint + ", and vca-host --check --url " + entry.shownUrl
                + " tells the likely cause");
        }
        manager.reset();
    }
    // Comes after the start's result has been printed and before a possible stop.
    camera.handler.announce();
    if (stopNow)
        stopCamera(camera);
}

// Called without m_mutex held, which it takes at the end. It expects camera.manager to be set and
// leaves it set: restartWork() or release() lets it go.
void Fleet::stopCamera(Camera& camera)
{
    // Only the thread that moved the camera to `stopping` gets here, and nobody else touches
    // the manager meanwhile.
    const sdk::Error error = camera.manager->stopFetchingMetadata();
    camera.handler.stopped();
    m_log.disconnected(camera.index);
    // In a quiet run only a stop that failed is printed.
    if (!m_settings.quiet || error != sdk::noError)
        m_output.stop(error, m_settings.single ? nullptr : &camera.entry);
    {
        std::lock_guard lock(m_mutex);
        // Set last and whatever the stop returned, so when end() sees no camera in stopping, the
        // handler, the log and the output have been dealt with too.
        camera.state = State::stopped;
    }
    m_changed.notify_all();
}

bool Fleet::startsDone() const
{
    std::lock_guard lock(m_mutex);
    // Can turn false again during a churn round, as a restarted camera goes back to starting.
    // Failed and not served cameras count as done.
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

// Stops the run and tells the caller whether a start is still running: false when all starts have
// returned, true when a host thread is still inside one.
bool Fleet::end()
{
    std::vector<Camera*> toStop;
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        for (auto& camera: m_cameras)
        {
            // Cameras already in stopping belong to a churn thread's queue or to a thread that is
            // stopping them, so they are left out here and only waited for.
            if (camera->state == State::started)
            {
                camera->state = State::stopping;
                toStop.push_back(camera.get());
            }
        }
    }
    // Stopped outside the lock, because stopCamera() takes it. They go one after another on this
    // thread.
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
    lock.unlock();
    m_log.readAvailable();
    lock.lock();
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
            // Released for the join, so that threads still in a start can record their result
            // meanwhile.
            lock.unlock();
            m_workers[i].join();
            lock.lock();
        }
    }
    return true;
}

std::vector<std::string> Fleet::eventsRunning() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> running;
    for (const auto& camera: m_cameras)
    {
        for (const std::string& event: camera->handler.stats().runningAtStop)
            running.push_back(
                m_settings.single ? shownText(event) : cameraLabel(camera->entry) + ": " + shownText(event));
    }
    return running;
}

int Fleet::exitStatus() const
{
    std::lock_guard lock(m_mutex);
    // One camera that is not served is enough for 1: with 9 of 10 started and one failed the
    // status is 1. Stopped cameras count as served, so the status is the same before and after
    // end().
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

Summary Fleet::summary(std::chrono::steady_clock::duration runTime, const RunFigures& figures) const
{
    std::lock_guard lock(m_mutex);
    Summary summary;
    summary.cameras = static_cast<int>(m_cameras.size());
    summary.manifestOnly = m_settings.manifestOnly;
    summary.seconds = std::chrono::duration<double>(runTime).count();
    summary.figures = figures;
    summary.logLinesLost = m_log.linesLost();
    const LogTotals logTotals = m_log.totals();
    summary.camerasInLog = logTotals.cameras;
    summary.connected = logTotals.connected;
    summary.sharedAddresses = logTotals.sharedAddresses;
    summary.reconnects = logTotals.reconnects;
    summary.messages = logTotals.messages;
    for (const auto& camera: m_cameras)
    {
        summary.restarts += camera->restarts;
        const ConnectionStats connection = m_log.stats(camera->index);
        CameraStats stats = camera->handler.stats();
        CameraFigures figuresOfCamera;
        figuresOfCamera.camera = camera->entry.shownUrl;
        figuresOfCamera.name = camera->entry.name;
        figuresOfCamera.state = stateKey(camera->state);
        figuresOfCamera.packets = stats.packets;
        figuresOfCamera.connection = connection;
        for (const std::string& running: stats.runningAtStop)
            summary.stillRunning.push_back(cameraLabel(camera->entry) + ": " + shownText(running));
        summary.perCamera.push_back(std::move(figuresOfCamera));
        // Left out of the total, since events still running are listed by name in stillRunning
        // instead.
        stats.eventsRunning = 0;
        summary.total.add(stats);
        summary.lastStartAttemptedMs = std::max(summary.lastStartAttemptedMs, camera->attemptedAfterMs);
        // Failed starts count too, as a slow failure also sets startError. On a tie the camera
        // listed first is kept.
        if (camera->startError && camera->startMs > summary.longestStartMs)
        {
            summary.longestStartMs = camera->startMs;
            summary.longestStartCamera = camera->entry.shownUrl;
        }

        // The result stays empty for cameras that started or were described, and the check after
        // the switch then skips them. For unfinished and unattempted ones the reason is written
        // here, as runCamera() stored none.
        SummaryFailure failure;
        failure.reason = camera->reason;
        switch (camera->state)
        {
            case State::started:
            case State::stopping:
            case State::stopped: ++summary.started; break;
            case State::described: ++summary.described; break;
            case State::failed:
                ++summary.failed;
                failure.result = "failed";
                break;
            case State::notServed:
                ++summary.notServed;
                failure.result = "notServed";
                break;
            case State::starting:
                ++summary.unfinished;
                failure.result = "unfinished";
                failure.reason = "its start was still running when the run ended (the camera answers slowly "
                                 "or not at all: try vca-host --check --url "
                    + camera->entry.shownUrl + ")";
                break;
            case State::waiting:
                ++summary.notAttempted;
                failure.result = "notAttempted";
                failure.reason = "the run ended before its start";
                break;
        }
        if (failure.result.empty())
            continue;
        failure.camera = camera->entry.shownUrl;
        failure.name = camera->entry.name;
        failure.error = camera->startError;
        summary.failures.push_back(std::move(failure));
    }
    return summary;
}

void Fleet::printSummary(std::chrono::steady_clock::duration runTime, const RunFigures& figures) const
{
    // Both forms come from the same Summary, so the JSON and the text agree.
    const Summary figuresOfRun = summary(runTime, figures);
    if (m_output.json())
    {
        m_output.object(summaryJson(figuresOfRun));
        return;
    }
    for (const std::string& line: summaryLines(figuresOfRun))
        m_output.step(line);
}

std::vector<std::string> Fleet::tableRows(
    std::size_t maxRows, std::chrono::steady_clock::duration runTime) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> rows;
    std::map<State, int> states;
    std::int64_t packets = 0;
    int running = 0;
    bool shared = false;
    std::size_t urlWidth = 6;
    for (const auto& camera: m_cameras)
        urlWidth = std::max(urlWidth, cameraLabel(camera->entry).size() + 1);
    // With more cameras than rows allowed, only the closing line with the totals is returned.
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
        const ConnectionStats connection = m_log.stats(camera->index);
        // Counted before the per-camera rows are skipped, so the closing line covers the whole
        // fleet.
        ++states[camera->state];
        packets += stats.packets;
        running += stats.eventsRunning;
        if (!perCamera)
            continue;
        // The figures of cameras that share an address are theirs together, marked so.
        const std::string mark = connection.sharedBy > 1 ? "*" : "";
        shared = shared || connection.sharedBy > 1;
        // A dash means the log has told nothing about the camera, which differs from a count of 0.
        // For 12 messages at an address shared by two cameras it gives "12*".
        const auto known = [&](std::int64_t value)
        { return connection.known ? std::to_string(value) + mark : std::string("-"); };
        rows.push_back(padded(cameraLabel(camera->entry), urlWidth) + padded(stateName(camera->state), 12)
            + padded(camera->startError ? std::to_string(camera->startMs) + " ms" : "", 10)
            + padded(connection.known ? (connection.connected ? "yes" : "no") + mark : "-", 6)
            + padded(known(connection.messages), 8) + padded(known(connection.reconnects), 8)
            + padded(std::to_string(stats.packets), 9) + padded(std::to_string(stats.eventsRunning), 9)
            + shownText(camera->state == State::failed || camera->state == State::notServed
                    ? camera->reason
                    : stats.lastEvent));
    }
    if (shared)
        rows.push_back(
            "* of all the cameras at that address together: the plugin's log names a camera by its "
            "address");
    const LogTotals logTotals = m_log.totals();
    // A state no camera is in is created in the map with 0, so it prints as 0.
    const auto of = [&](State state) { return std::to_string(states[state]); };
    // Started includes stopping and stopped, and failed includes not served: 5 started, 1
    // stopping, 1 failed and 1 not served read as 6 started, 2 failed.
    rows.push_back(std::to_string(m_cameras.size()) + " cameras, "
        + fixed(std::chrono::duration<double>(runTime).count(), 0) + " s: " + of(State::waiting)
        + " waiting, " + of(State::starting) + " starting, "
        + std::to_string(states[State::started] + states[State::stopping] + states[State::stopped])
        + " started, " + std::to_string(states[State::failed] + states[State::notServed]) + " failed | "
        + std::to_string(logTotals.connectedNow) + " connected, " + std::to_string(logTotals.reconnects)
        + " reconnects | packets " + std::to_string(packets) + " | events running "
        + std::to_string(running));
    return rows;
}

} // namespace vca_host
