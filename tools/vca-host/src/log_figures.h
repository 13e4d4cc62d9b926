#pragma once

// What vca-host learns from the plugin's log lines while it runs cameras: the lines a host
// thread's call into the plugin wrote (the failing step of a start, and its cause), and how
// each camera's notification connection fares, from the lines that carry the camera's context.
// The figures are lower bounds when the log lost lines.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <vca_host/plugin_log.h>

namespace vca_host {

// Of one camera, or, when several cameras of the run share its address (and so the context of
// their lines), of all of them together: the log cannot tell such cameras apart.
struct ConnectionStats
{
    bool known = false; //< The camera's context was learned.
    int sharedBy = 1; //< The cameras at the address: the figures below are theirs together.
    bool connected = false; //< Any of them is connected.
    int connectedAtOnce = 0; //< The most connections to the address at one time.
    std::int64_t connections = 0;
    std::int64_t reconnects = 0; //< Connection attempts the plugin scheduled after a failure.
    std::int64_t messages = 0; //< Notification messages received, heartbeats included.
};

// The log figures of a run: each address counted once.
struct LogTotals
{
    int cameras = 0; //< Whose context was learned.
    int connected = 0; //< Cameras that connected (at an address shared by several: at least so many).
    int connectedNow = 0;
    int sharedAddresses = 0; //< Addresses of more than one camera.
    std::int64_t reconnects = 0;
    std::int64_t messages = 0;
};

// The plugin's lines written on one host thread during one call into the plugin.
struct ThreadNote
{
    std::string last; //< The last line.
    std::string beforeLast;
    std::string context; //< The context of the last line that had one.
    bool rulesStateUnread = false; //< The plugin said it could not read the camera's rules.
};

// Why a start failed, from the plugin's lines of the start: its last line, which names the failing
// step, or, when the plugin followed that line with the cause ("Cause: ..."), both.
std::string failureReason(const ThreadNote& note);

class LogFigures: private LogFollower::Listener
{
public:
    // `log` may be null: then nothing is learned. Listens to it until detach() or the end.
    explicit LogFigures(LogFollower* log);
    ~LogFigures() override;
    LogFigures(const LogFigures&) = delete;
    LogFigures& operator=(const LogFigures&) = delete;

    bool reading() const { return m_log != nullptr; }
    // Stops listening: no manager is left to write about a camera.
    void detach();
    // Reads the log up to here.
    void readAvailable();
    std::int64_t linesLost() const;

    // Reads the log up to here and forgets what was noted of `thread`: the lines it writes
    // from now on are of the call to come.
    void beginNote(long thread);
    // Reads the log up to here (the plugin has written the call's lines before it returned).
    ThreadNote endNote(long thread);

    // The camera numbered `camera` (by the caller) writes in `context` from now on.
    void learnContext(std::size_t camera, const std::string& context);
    // The camera's manager was stopped: its connection is gone.
    void disconnected(std::size_t camera);
    ConnectionStats stats(std::size_t camera) const;
    LogTotals totals() const;

private:
    void onLine(const LogLine& line) override;

    LogFollower* m_log;
    mutable std::mutex m_mutex; //< Taken inside the log follower's call of onLine.
    struct Address
    {
        std::vector<std::size_t> cameras;
        int live = 0; //< Connections open now.
        ConnectionStats stats;
    };
    std::map<std::string, Address, std::less<>> m_byContext;
    std::map<std::size_t, Address*> m_cameras; //< Into m_byContext, whose nodes stay put.
    std::map<long, ThreadNote> m_threadNotes; //< One per host thread.
};

} // namespace vca_host
