#pragma once

// The cameras of one vca-host run, driven as a media server drives them: a few host threads
// take the cameras from a queue and, for each, obtain a manager, read its device manifest
// and start it, each camera with its own metadata handler. The main thread waits meanwhile,
// so that it can end the run whenever it is asked to.
//
// A start cannot be interrupted: the plugin's code runs on that host thread until the start
// returns. So end() stops what has started and reports whether a start is still running; if
// one is, the caller must neither destroy the fleet nor release the plugin nor unload the
// library (all would pull code or objects from under that thread), and ends the process with
// _exit instead, which takes the still-running threads down with it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vca_host/ref.h>
#include <vek/sdk/metadata/plugin.h>

#include "camera_handler.h"
#include "cameras_file.h"
#include "host_thread.h"
#include "log_figures.h"
#include "output.h"
#include <vca_host/plugin_log.h>
#include "process_figures.h"
#include "signals.h"
#include "summary.h"

namespace vca_host {

struct FleetSettings
{
    std::vector<vekpl::VEK_GUID> eventTypes; //< Asked for at every start.
    std::set<std::string> stateDependentTypes; //< guidToText of the types that have a duration.
    bool manifestOnly = false; //< Only the device manifests, no start.
    bool single = false; //< One camera of --url: its lines as they always were, no summary.
    bool quiet = false; //< Under the live table: only failures are printed, no events.
    // Where a failed start's step can be read: the plugin's log, or, when the log level leaves
    // the plugin's lines out, what level would hold them.
    std::string failingStepHint;
    LogFollower* pluginLog = nullptr; //< When set, the plugin's lines about each camera are read from it.
    int workers = 100'000; //< Host threads that start cameras at once, at most.
};

class Fleet
{
public:
    enum class State
    {
        waiting, //< Not taken yet (and never, when the run ended first).
        starting, //< A host thread is in the plugin for it: obtain, manifest or start.
        started,
        failed, //< The start returned an error.
        notServed, //< The plugin gave no manager.
        described, //< --manifest: the device manifest was read.
        stopping,
        stopped,
    };

    Fleet(vek::sdk::metadata::Plugin* plugin, std::vector<CameraEntry> cameras, FleetSettings settings,
        const Output& output, EndSignals& ends);
    // Joins the host threads and releases the managers; only when end() returned false.
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet(Fleet&&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    void begin();
    // No camera is waiting or starting any more.
    bool startsDone() const;
    int count(State state) const;
    // Stops the started cameras and waits for their stops. True when a start is still running;
    // then the host threads that have finished are joined, the others left as they are.
    bool end();

    // "caption" of each event still running when its camera was last stopped (or now), by
    // camera when there are several.
    std::vector<std::string> eventsRunning() const;

    // The exit status of the run: 0, or 1 when a camera was not served or did not start.
    int exitStatus() const;
    Summary summary(std::chrono::steady_clock::duration runTime, const RunFigures& figures = {}) const;
    void printSummary(std::chrono::steady_clock::duration runTime, const RunFigures& figures = {}) const;
    // --churn: stops and releases a random `fraction` of the started cameras' managers, then
    // obtains and starts them again, on host threads of their own. Returns how many it took.
    int churn(double fraction);
    // Joins the host threads and releases the managers (as the destructor does), so that the
    // plugin can be released and unloaded while the figures of the run stay readable.
    void release();

    // The live table: a header and one row per camera, or one line when there are more than `maxRows`.
    std::vector<std::string> tableRows(
        std::size_t maxRows, std::chrono::steady_clock::duration runTime) const;

private:
    struct Camera;

    // Starts up to `count` host threads running `body`; returns how many. The main thread's,
    // without m_mutex.
    std::size_t spawn(std::size_t count, void (Fleet::*body)(std::size_t));
    void work(std::size_t worker);
    void restartWork(std::size_t worker);
    void joinFinishedWorkers();
    void runCamera(Camera& camera);
    void stopCamera(Camera& camera);

    vek::sdk::metadata::Plugin* m_plugin;
    const FleetSettings m_settings;
    const Output& m_output;
    EndSignals& m_signals;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Camera>> m_cameras;
    std::size_t m_next = 0;
    bool m_ending = false;
    std::vector<HostThread> m_workers;
    bool m_threadsShort = false; //< The system gave fewer threads than asked for; said once.
    std::vector<bool> m_workerDone; //< The host thread has left work() or restartWork().
    std::deque<Camera*> m_restarts; //< Chosen by churn(), in `stopping`, for restartWork().
    std::mt19937 m_random{std::random_device{}()};
    std::chrono::steady_clock::time_point m_began; //< Of the first starts.

    LogFigures m_log;
};

} // namespace vca_host
