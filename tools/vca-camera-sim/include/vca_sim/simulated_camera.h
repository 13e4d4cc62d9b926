#pragma once

// A simulated VCA camera: the parameter CGI over HTTP and the TCP notification server, on
// real sockets. Many cameras may run in one process, each on its own I/O thread or sharing a
// few (IoThreads). Every method is thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vca_sim/camera_config.h"
#include "vca_sim/io_threads.h"

namespace vca_sim {

// One CGI request as received.
struct CgiRequest
{
    std::string method;
    std::string path; //< e.g. "/nvc-cgi/admin/param.fcgi"
    std::string query; //< Exactly as sent, undecoded, e.g. "action=list&group=eventprofile.P*.name"
    // False for a request refused with 401; a Digest client sends each query first without
    // credentials, so with Digest every query appears twice.
    bool authorized = false;
};

// What to do with requests whose query equals `query` (exactly, undecoded). Faults apply to
// authorized requests only, so a Digest challenge round does not use one up; the first
// matching fault in the order added applies.
struct QueryFault
{
    std::string query;
    // Answer with this status and/or body instead of the real answer; the request is then not
    // applied. A status without a body answers an empty body; a body alone answers 200.
    std::optional<int> status;
    std::optional<std::string> body;
    std::chrono::milliseconds headDelay{0}; //< Wait this long before sending the head.
    // Send the head and half of the body, then nothing until the peer closes or stop().
    bool stallInBody = false;
    int remaining = -1; //< Number of requests it applies to; -1 for all.
    // Write these bytes at once as the whole answer, then close; status, body, headDelay and
    // stallInBody are then unused.
    std::optional<std::string> rawAnswer;
};

class SimulatedCamera
{
public:
    explicit SimulatedCamera(CameraConfig config); //< On an I/O thread of its own.
    // On one of `threads`, chosen in turn.
    SimulatedCamera(CameraConfig config, std::shared_ptr<IoThreads> threads);
    ~SimulatedCamera(); //< Stops.
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    // Called on the camera's I/O thread with one line per request served and per connection
    // opened or closed. Set it before start().
    void setLog(std::function<void(const std::string&)> log);

    // Binds both servers and starts serving; false with `error` set when a port cannot be bound.
    // A start after stop() binds the same ports again; rules, heartbeat and record are kept.
    bool start(std::string* error = nullptr);
    void stop();

    std::uint16_t httpPort() const;
    std::uint16_t notificationPort() const;
    // "127.0.0.1:PORT" of the CGI, as a camera URL host part.
    std::string httpHostPort() const;

    // --- State
    std::vector<Rule> rules() const;
    void setRules(std::vector<Rule> rules); //< Kept sorted by number; repeated numbers dropped.
    Heartbeat heartbeat() const;
    // Answer for Event.Notify.tcp.listenport; default: the real notification port.
    void setReportedNotificationPort(std::optional<std::string> value);

    // --- CGI record and faults
    std::vector<CgiRequest> requests() const;
    void clearRequests();
    // Waits until at least `count` requests have been recorded; false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void addQueryFault(QueryFault fault);
    void clearQueryFaults();

    // --- Notification server
    int connectionCount() const; //< Open notification connections now.
    int acceptedCount() const; //< Connections accepted since start.
    // Waits until acceptedCount() >= count; false on time-out.
    bool waitForAccepted(int count, std::chrono::milliseconds timeout) const;
    // Waits until connectionCount() == count; false on time-out.
    bool waitForConnectionCount(int count, std::chrono::milliseconds timeout) const;

    // The sending calls below return once the bytes are written to every connection open at
    // the call (bounded wait); while stalled they send nothing.
    // Sends the rule's event message to every connection, when the rule is enabled and its
    // TCP notification is on (as a camera does). False when the rule is unknown or not armed.
    bool fireRule(int ruleNumber);
    // As fireRule, but queues the message and returns at once (a farm fires many cameras).
    bool postRule(int ruleNumber);
    // Sends a message of `type` (any text) to every connection.
    void sendMessage(const std::string& type);
    // A well-formed message of `type` as bytes, with the camera's realistic field values.
    std::string buildMessage(
        const std::string& type, int ruleNumber = 0, const std::string& ruleName = {}) const;
    // Writes raw bytes to every connection: each piece in one write, `pause` between pieces.
    void sendRaw(const std::vector<std::string>& pieces,
        std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    void closeConnections(); //< Orderly close (FIN), after what is already queued.
    void resetConnections(); //< Abortive close (RST).
    void setAccepting(bool accepting); //< false: the listening socket is closed (refused).
    void setStalled(bool stalled); //< true: accept, send nothing (heartbeats included).
    // As a camera that rebooted with its settings reset: every notification connection is
    // reset, the heartbeat and every rule's TCP notification are off (the rules themselves
    // stay) and the notification port is answered as it is. With `newNotificationPort` the
    // notification server moves to a new port, and the old one refuses from then on (it is
    // held, so that no other server takes it). The CGI keeps its port and login.
    void resetSettings(bool newNotificationPort = false);
    // The login the CGI asks for from now on, with the configured user and password, as if
    // another server had taken the camera's address; until the next start().
    void setAuth(AuthScheme scheme);
    const CameraConfig& config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The wire form of a notification message: "DOOFTEN\0", the total size as decimal text in
// the 20 bytes from offset 8 (NUL padded), then the body.
std::string frameMessage(const std::string& body);

} // namespace vca_sim
