// The public face of a simulated camera: calls from any thread, handed to the camera's I/O
// thread where they touch sockets (camera_core.cpp has the servers).

#include "vca_sim/simulated_camera.h"

#include <algorithm>
#include <thread>

#include "camera_core.h"
#include "io_threads_impl.h"
#include "notification_connection.h"

namespace vca_sim {

using namespace std::chrono_literals;
using detail::CameraCore;

// Everything the public class needs sits behind this pointer. The core is shared because work
// queued for the I/O thread holds it too.
struct SimulatedCamera::Impl
{
    // Declared first, so that it goes last: the core's handlers may outlive the camera on it.
    std::shared_ptr<IoThreads> threads;
    std::shared_ptr<CameraCore> core;
};

SimulatedCamera::SimulatedCamera(CameraConfig config):
    SimulatedCamera(std::move(config), std::make_shared<IoThreads>(1))
{
}

SimulatedCamera::SimulatedCamera(CameraConfig config, std::shared_ptr<IoThreads> threads):
    m_impl(std::make_unique<Impl>())
{
    // Picked before `threads` is moved below. The move hands over only the shared pointer, so this
    // reference into the IoThreads object stays valid.
    auto& thread = threads->impl().pick();
    m_impl->core = std::make_shared<CameraCore>(std::move(config), thread.io, thread.thread.get_id());
    m_impl->threads = std::move(threads);
}

SimulatedCamera::~SimulatedCamera()
{
    // Returns at once for a camera that was never started or is already stopped.
    stop();
}

void SimulatedCamera::setLog(std::function<void(const std::string&)> log)
{
    // The sink can be replaced while the camera runs, so the swap happens under the core's mutex.
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->logSink = std::move(log);
}

bool SimulatedCamera::start(std::string* error)
{
    auto& d = *m_impl->core;
    // Held for the whole call, so concurrent start() and stop() calls run one after the other and
    // the later one sees the `started` left by the earlier.
    std::lock_guard life(d.lifeMutex);
    if (d.started)
        return true;
    // Shared rather than a local variable: if the wait below gives up, the lambda may still run
    // later and write its result after this function has returned.
    auto result = std::make_shared<std::pair<bool, std::string>>(false, std::string());
    if (!d.runOnIo([core = m_impl->core, result] { result->first = core->startOnIo(&result->second); }))
    {
        if (error)
            *error = "the camera's I/O thread did not answer";
        // The start may still happen later; stop() undoes it then.
        d.started = true;
        return false;
    }
    if (!result->first && error)
        *error = result->second;
    // A start that ran but failed leaves `started` false, so start() can be tried again and stop()
    // has nothing to undo.
    d.started = result->first;
    return result->first;
}

void SimulatedCamera::stop()
{
    auto& d = *m_impl->core;
    std::lock_guard life(d.lifeMutex);
    if (!d.started)
        return;
    d.started = false;
    // The lambda owns a reference to the core, so a shutdown that runs late does not touch a
    // destroyed object, even when the destructor made this call.
    d.runOnIo([core = m_impl->core] { core->shutdownOnIo(); });
}

std::uint16_t SimulatedCamera::httpPort() const
{
    return m_impl->core->httpPort;
}

std::uint16_t SimulatedCamera::notificationPort() const
{
    // May change while the camera runs, since resetSettings(true) moves the notification server;
    // ask again after that call.
    return m_impl->core->notifyPort;
}

std::string SimulatedCamera::httpHostPort() const
{
    return m_impl->core->cameraAddress() + ":" + std::to_string(httpPort());
}

std::vector<Rule> SimulatedCamera::rules() const
{
    // The copy is made before the lock is released, so the caller gets one consistent set of rules
    // and later updates do not reach it.
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->state.rules;
}

void SimulatedCamera::setRules(std::vector<Rule> rules)
{
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->state.rules = detail::normalizeRules(std::move(rules));
}

Heartbeat SimulatedCamera::heartbeat() const
{
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->state.heartbeat;
}

void SimulatedCamera::setReportedNotificationPort(std::optional<std::string> value)
{
    std::lock_guard lock(m_impl->core->mutex);
    // An empty optional removes the override. A string is reported as it stands, so "0" or text
    // that is no number can be tried on a client.
    m_impl->core->reportedPort = std::move(value);
}

std::vector<CgiRequest> SimulatedCamera::requests() const
{
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->requests;
}

void SimulatedCamera::clearRequests()
{
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->requests.clear();
}

bool SimulatedCamera::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    // The wait releases the mutex, which lets the I/O thread record requests meanwhile. The count
    // is tested first, so a number already reached returns at once; false means the timeout passed
    // with too few. Requests dropped by clearRequests() no longer count.
    std::unique_lock lock(m_impl->core->mutex);
    return m_impl->core->changed.wait_for(
        lock, timeout, [&] { return m_impl->core->requests.size() >= count; });
}

void SimulatedCamera::addQueryFault(QueryFault fault)
{
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->faults.push_back(std::move(fault));
}

void SimulatedCamera::clearQueryFaults()
{
    std::lock_guard lock(m_impl->core->mutex);
    m_impl->core->faults.clear();
}

int SimulatedCamera::connectionCount() const
{
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->openConnections;
}

int SimulatedCamera::acceptedCount() const
{
    std::lock_guard lock(m_impl->core->mutex);
    return m_impl->core->acceptedConnections;
}

bool SimulatedCamera::waitForAccepted(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->core->mutex);
    return m_impl->core->changed.wait_for(
        lock, timeout, [&] { return m_impl->core->acceptedConnections >= count; });
}

bool SimulatedCamera::waitForConnectionCount(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->core->mutex);
    // Compares for equality because this number falls as well as rises, so a caller can wait for
    // 0. A value held only briefly between two wakeups can be missed.
    return m_impl->core->changed.wait_for(
        lock, timeout, [&] { return m_impl->core->openConnections == count; });
}

namespace {

// The message of an armed rule (enabled, TCP notification on), as the camera sends it.
std::optional<std::string> armedRuleMessage(CameraCore& core, int ruleNumber)
{
    // `it` points into the rule list, which setRules() can replace from another thread, so the
    // lock covers the search and the building of the message. It is released on return, before a
    // caller starts sending.
    std::lock_guard lock(core.mutex);
    const auto& rules = core.state.rules;
    const auto it =
        std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.number == ruleNumber; });
    if (it == rules.end() || !it->enabled || !it->tcpNotification)
        return std::nullopt;
    // A rule with the description "Front door" sends that text; one named "Faces" without a
    // description sends "rule Faces triggered".
    const std::string info = it->description.empty() ? "rule " + it->name + " triggered" : it->description;
    return core.makeMessage(it->eventType, it->number, it->name, info);
}

} // namespace

// False means that the rule is unknown, disabled or has TCP notification off, and that nothing was
// sent. True does not tell whether a client was connected.
bool SimulatedCamera::fireRule(int ruleNumber)
{
    auto& d = *m_impl->core;
    const auto message = armedRuleMessage(d, ruleNumber);
    if (!message)
        return false;
    d.log("rule " + std::to_string(ruleNumber) + " fired");
    d.broadcastAndWait(*message, true);
    return true;
}

// Builds the message now, on the calling thread, but only queues the sending, where fireRule()
// waits for the broadcast. A rule changed after this call does not alter the queued message.
bool SimulatedCamera::postRule(int ruleNumber)
{
    auto& d = *m_impl->core;
    auto message = armedRuleMessage(d, ruleNumber);
    if (!message)
        return false;
    // The lambda takes its own core reference and the message text, since both must outlast this
    // call.
    d.post([core = m_impl->core, message = std::move(*message)]
        { core->broadcast(core->wireForm(message), nullptr); });
    return true;
}

void SimulatedCamera::sendMessage(const std::string& type)
{
    m_impl->core->broadcastAndWait(buildMessage(type), true);
}

std::string SimulatedCamera::buildMessage(
    const std::string& type, int ruleNumber, const std::string& ruleName) const
{
    // The type is tested first, so a heartbeat says "health check" even with a rule name.
    // Otherwise "vca" without a name gives "vca event", and with "Zone A" gives "rule Zone A
    // triggered".
    const std::string info = type == "heartbeat" ? std::string("health check")
        : ruleName.empty()                       ? type + " event"
                                                 : "rule " + ruleName + " triggered";
    return m_impl->core->makeMessage(type, ruleNumber, ruleName, info);
}

void SimulatedCamera::sendRaw(const std::vector<std::string>& pieces, std::chrono::milliseconds pause)
{
    for (std::size_t i = 0; i < pieces.size(); ++i)
    {
        // Pauses fall between pieces only: three pieces at 20 ms sleep twice. The sleep is on the
        // calling thread, so the I/O thread goes on serving meanwhile.
        if (i > 0 && pause > 0ms)
            std::this_thread::sleep_for(pause);
        m_impl->core->broadcastAndWait(pieces[i], false);
    }
}

void SimulatedCamera::closeConnections()
{
    m_impl->core->runOnIo(
        [d = m_impl->core]
        {
            // Walks a copy of the set, because a connection that leaves `notifyConnections` while
            // it is being closed would invalidate the loop's iterator.
            for (const auto& connection: std::set(d->notifyConnections))
                connection->closeAfterWrites();
        });
}

void SimulatedCamera::resetConnections()
{
    m_impl->core->runOnIo(
        [d = m_impl->core]
        {
            for (const auto& connection: std::set(d->notifyConnections))
                connection->close(true);
        });
}

void SimulatedCamera::setAccepting(bool accepting)
{
    m_impl->core->runOnIo(
        [d = m_impl->core, accepting]
        {
            // Only a running camera has a notification server to open or close.
            if (accepting == d->accepting || !d->httpAcceptor)
                return;
            d->accepting = accepting;
            if (!accepting)
            {
                // Only the acceptor is closed here; closeConnections() and resetConnections() are
                // the calls for clients already connected.
                d->closeNotifyAcceptor();
                d->log("notification server stopped accepting");
                return;
            }
            std::string error;
            if (d->openNotifyAcceptor(&error))
                d->log("notification server accepting again");
            else
                d->log("notification server cannot accept again: " + error);
        });
}

void SimulatedCamera::setStalled(bool stalled)
{
    m_impl->core->runOnIo(
        [d = m_impl->core, stalled]
        {
            if (d->httpAcceptor)
                d->stalled = stalled;
        });
}

void SimulatedCamera::resetSettings(bool newNotificationPort)
{
    m_impl->core->runOnIo(
        [d = m_impl->core, newNotificationPort]
        {
            // A camera that is not running keeps its rules, heartbeat and reported port as they
            // are.
            if (!d->httpAcceptor)
                return;
            {
                // This scope ends before the connections are closed and the log is written, so
                // none of that runs with the mutex held.
                std::lock_guard lock(d->mutex);
                for (Rule& rule: d->state.rules)
                    rule.tcpNotification = false;
                d->state.heartbeat = Heartbeat{};
                d->reportedPort.reset();
            }
            // Comes after the state change, so that the schedule follows the heartbeat just reset.
            d->scheduleHeartbeat(false);
            d->stalled = false;
            for (const auto& connection: std::set(d->notifyConnections))
                connection->close(true);
            // A notification server closed by setAccepting(false) is not moved and stays closed.
            if (newNotificationPort && d->accepting)
            {
                std::string error;
                if (!d->moveNotifyAcceptor(&error))
                    d->log("notification server cannot move: " + error);
            }
            d->log("settings reset, notification server on port " + std::to_string(d->notifyPort.load()));
        });
}

void SimulatedCamera::setAuth(AuthScheme scheme)
{
    m_impl->core->runOnIo(
        [d = m_impl->core, scheme]
        {
            if (d->authenticator)
            {
                // The realm stays the same whatever the scheme. `config.auth` is not touched here,
                // so config() goes on reporting the scheme it held before.
                d->authenticator = std::make_unique<detail::Authenticator>(
                    scheme, d->config.user, d->config.password, "vca-camera-sim");
            }
        });
}

const CameraConfig& SimulatedCamera::config() const
{
    // A reference into the core, not a copy: it must not be used after the camera is destroyed.
    return m_impl->core->config;
}

} // namespace vca_sim
