/*
 * Runs one simulated camera's two servers, its heartbeat and its notification traffic on a single
 * I/O thread. startOnIo binds both ports, begins accepting and arms the heartbeat; shutdownOnIo
 * undoes this but keeps the port numbers, rules and counters for the next start. Accepted sockets
 * become connection objects kept in sets, and broadcast writes to the notification set. Other
 * threads come in through post, runOnIo or broadcastAndWait, and share only the members behind
 * `mutex` and the atomic ports. A pending handler compares the acceptor or timer it was made for
 * with the current one and gives up when they differ.
 */
#include "camera_core.h"

#include <future>

#include "http_connection.h"
#include "message.h"
#include "notification_connection.h"

namespace vca_sim::detail {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Bound of the calls that wait for the I/O thread, so a peer that never reads cannot hang a test.
constexpr auto kIoWaitBound = 10s;
constexpr auto kAcceptRetryDelay = 100ms;
// The size an oversize message declares (and has): more than a receiver's 4096 bytes.
constexpr std::size_t kOversizeMessage = 5000;
// Garbage is as long as the message it replaces, but at least this long, so even an empty message
// leaves a first byte to overwrite.
constexpr std::size_t kMinGarbage = 64;
constexpr auto kResetAfter = 1s;

// A port the system picks can be in use only when the system has none left to pick.
std::string bindHint(const tcp::endpoint& endpoint, const asio::error_code& ec)
{
    // A fixed port that is in use gets no hint: there the system's port range is not the cause.
    if (endpoint.port() != 0 || ec != asio::error::address_in_use)
        return {};
    return " (no free port left in the system's range, net.ipv4.ip_local_port_range: give ports of "
           "your own, e.g. --base-port)";
}

// A listening acceptor on `endpoint`; null with `error` set (naming `what`) when it cannot be.
std::unique_ptr<tcp::acceptor> listenOn(
    asio::io_context& io, const char* what, const tcp::endpoint& endpoint, std::string* error)
{
    // Each step runs only while `ec` is clear, so the first failure skips the rest and its reason
    // is still there for the error text.
    asio::error_code ec;
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        return acceptor;
    if (error)
        *error = std::string(what) + " on " + endpoint.address().to_string() + ":"
            + std::to_string(endpoint.port()) + ": " + ec.message() + bindHint(endpoint, ec);
    return nullptr;
}

} // namespace

// Raised for a write and lowered again by finish(); broadcastAndWait sleeps until the count is
// back at 0.
void WriteTicket::add()
{
    std::lock_guard lock(mutex);
    ++pending;
}

void WriteTicket::finish()
{
    std::lock_guard lock(mutex);
    --pending;
    done.notify_all();
}

// Tells "nothing pending because the broadcast has not run yet" from "everything written". With no
// connection open, or while stalled, pending stays 0 and this call alone ends the wait.
void WriteTicket::markQueued()
{
    std::lock_guard lock(mutex);
    queued = true;
    done.notify_all();
}

std::string endpointText(const tcp::socket& socket)
{
    // The lookup fails once the peer is gone; with an error code it yields "?" instead of
    // throwing.
    asio::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    return ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
}

CameraCore::CameraCore(CameraConfig c, asio::io_context& context, std::thread::id contextThread):
    config(std::move(c)),
    io(context),
    ioThreadId(contextThread)
{
    // `config` is const, so the settings that can change while the camera runs are copied into
    // `state`.
    state.rules = normalizeRules(config.rules);
    state.heartbeat = config.heartbeat;
    state.descriptionPadding = config.descriptionPadding;
}

void CameraCore::log(const std::string& line)
{
    // The sink is copied under the lock and called outside it, so a sink that calls back into the
    // camera does not deadlock on `mutex`.
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(mutex);
        sink = logSink;
    }
    if (sink)
        sink(line);
}

void CameraCore::post(std::function<void()> fn)
{
    asio::post(io, std::move(fn));
}

bool CameraCore::runOnIo(std::function<void()> fn)
{
    // Waiting here for a task that only this thread can run would block until the bound expires,
    // hence the direct call.
    if (onIoThread())
    {
        fn();
        return true;
    }
    // A packaged_task cannot be copied but std::function needs a copyable callable, so the task
    // travels in a shared pointer. A time-out does not cancel it: it stays queued and may run
    // later, so whatever fn captures must outlive this call.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    auto result = task->get_future();
    // A task dropped with a stopped context breaks its promise, which ends the wait too.
    post([task] { (*task)(); });
    return result.wait_for(kIoWaitBound) == std::future_status::ready;
}

std::string CameraCore::cameraAddress() const
{
    const auto& a = config.bindAddress;
    // A wildcard address is no address a receiver could connect to, so messages then carry the
    // loopback address.
    return a == "0.0.0.0" || a == "::" || a.empty() ? std::string("127.0.0.1") : a;
}

std::string CameraCore::makeMessage(
    const std::string& type, int ruleNumber, const std::string& ruleName, const std::string& info) const
{
    MessageFields fields;
    fields.ip = cameraAddress();
    fields.unitName = config.unitName;
    fields.type = type;
    fields.info = info;
    fields.ruleNumber = ruleNumber;
    fields.ruleName = ruleName;
    return frameMessage(messageBody(fields));
}

std::string CameraCore::wireForm(const std::string& message)
{
    // The reset fault leaves messages as they are, because it acts on the connection, in
    // onNotifyAccepted.
    switch (config.streamFault)
    {
        case StreamFault::none:
        case StreamFault::reset: return message;
        case StreamFault::garbage:
        {
            std::string bytes(std::max(message.size(), kMinGarbage), '\0');
            for (auto& b: bytes)
                b = static_cast<char>(garbageBytes() & 0xFF);
            bytes[0] = '#'; // never the preamble, by chance or otherwise
            return bytes;
        }
        case StreamFault::oversize:
        {
            // The real message with filler up to the oversize length, framed truthfully.
            std::string body = message.substr(std::min<std::size_t>(message.size(), 28)) + "\npadding=";
            // 28 is the header: 8 bytes of preamble and 20 of size field. The body thus becomes
            // 4972 bytes and the whole message 5000. A 300-byte message has 272 bytes of body,
            // plus 9 for the padding label, plus 4691 'x'; a body that is too long is cut instead.
            body.resize(kOversizeMessage - 28, 'x');
            return frameMessage(body);
        }
    }
    return message;
}

bool CameraCore::startOnIo(std::string* error)
{
    // Both switches return to normal on each start, so a stall or refusal set in the previous run
    // does not carry over.
    accepting = true;
    stalled = false;
    asio::error_code ec;
    const auto address = asio::ip::make_address(config.bindAddress, ec);
    if (ec)
    {
        if (error)
            *error = "bad bind address \"" + config.bindAddress + "\": " + ec.message();
        return false;
    }
    // A restart binds the ports of the previous run again, as a rebooted camera would.
    auto http = listenOn(io, "CGI server", {address, httpPort ? httpPort.load() : config.httpPort}, error);
    if (!http)
        return false;
    // With port 0 the system's pick is known only after the bind. If it picked 40123, the next
    // start asks for 40123.
    httpPort = http->local_endpoint().port();
    httpAcceptor = std::move(http);
    if (!openNotifyAcceptor(error))
    {
        httpAcceptor.reset();
        return false;
    }
    // Accepting notifications has already begun, but its handler can run only after this function
    // returns to the event loop, so notifyRetryTimer exists by the time it is used.
    heartbeatTimer = std::make_unique<asio::steady_timer>(io);
    httpRetryTimer = std::make_unique<asio::steady_timer>(io);
    notifyRetryTimer = std::make_unique<asio::steady_timer>(io);
    authenticator =
        std::make_unique<Authenticator>(config.auth, config.user, config.password, "vca-camera-sim");
    // Seeded by the port, so a run on the same port produces the same garbage sequence.
    garbageBytes.seed(httpPort.load());
    acceptHttp();
    scheduleHeartbeat(false);
    return true;
}

void CameraCore::shutdownOnIo()
{
    // Destroying an acceptor or timer cancels its outstanding wait. The handlers still run
    // afterwards, which is why each of them checks before touching the core's members.
    httpAcceptor.reset();
    notifyAcceptor.reset();
    notifyPortHolder.reset();
    heartbeatTimer.reset();
    httpRetryTimer.reset();
    notifyRetryTimer.reset();
    // close() removes each connection from its set.
    for (const auto& connection: std::set(notifyConnections))
        connection->close(false);
    // The loop walks a copy, since erasing from the set being walked would invalidate its
    // iterator. The copy also keeps each connection alive during its close.
    for (const auto& connection: std::set(httpConnections))
        connection->close();
    authenticator.reset();
}

void CameraCore::acceptHttp()
{
    acceptOn(&CameraCore::httpAcceptor, &CameraCore::httpRetryTimer, &CameraCore::onHttpAccepted);
}

void CameraCore::acceptNotify()
{
    acceptOn(&CameraCore::notifyAcceptor, &CameraCore::notifyRetryTimer, &CameraCore::onNotifyAccepted);
}

// Accepts on `slot` until its acceptor is closed or replaced, handing each connection to
// `onAccepted`. Another accept error (out of descriptors, say) is retried shortly rather than
// in a spin.
void CameraCore::acceptOn(Acceptor CameraCore::*slot, std::unique_ptr<asio::steady_timer> CameraCore::*retry,
    void (CameraCore::*onAccepted)(tcp::socket))
{
    // Kept in the handlers as an identity to compare with the slot; they never dereference it, as
    // the acceptor may be gone by then.
    tcp::acceptor* acceptor = (this->*slot).get();
    acceptor->async_accept(
        [self = shared_from_this(), slot, retry, acceptor, onAccepted](
            const asio::error_code& ec, tcp::socket socket)
        {
            CameraCore& core = *self;
            // An accept may have succeeded just before its acceptor was closed or replaced. Its
            // handler then arrives without an error, and only the comparison stops it; the socket
            // is closed as it goes out of scope.
            if (ec == asio::error::operation_aborted || acceptor != (core.*slot).get())
                return;
            if (ec)
            {
                asio::steady_timer* timer = (core.*retry).get();
                timer->expires_after(kAcceptRetryDelay);
                timer->async_wait(
                    [self, slot, retry, acceptor, onAccepted](const asio::error_code& e)
                    {
                        // The acceptor may have been closed or moved during the delay, so the slot
                        // is checked again before accepting on it.
                        if (!e && acceptor == ((*self).*slot).get())
                            self->acceptOn(slot, retry, onAccepted);
                    });
                return;
            }
            (core.*onAccepted)(std::move(socket));
            core.acceptOn(slot, retry, onAccepted);
        });
}

void CameraCore::onHttpAccepted(tcp::socket socket)
{
    auto connection = std::make_shared<HttpConnection>(shared_from_this(), std::move(socket));
    // Inserted before start(), so that a connection that closes right away is found in the set by
    // httpClosed.
    httpConnections.insert(connection);
    connection->start();
}

bool CameraCore::openNotifyAcceptor(std::string* error)
{
    asio::error_code ec;
    const auto address = asio::ip::make_address(config.bindAddress, ec);
    if (ec)
    {
        if (error)
            *error = "bad bind address \"" + config.bindAddress + "\": " + ec.message();
        return false;
    }
    // The holder occupies the very port that is about to be bound, so it must be released first.
    notifyPortHolder.reset();
    auto acceptor = listenOn(io, "notification server",
        {address, notifyPort.load() ? notifyPort.load() : config.notificationPort}, error);
    if (!acceptor)
        return false;
    // The port is recorded so that later opens reuse it ahead of the configured one. The slot must
    // be filled before acceptNotify, which reads the acceptor from it.
    notifyPort = acceptor->local_endpoint().port();
    notifyAcceptor = std::move(acceptor);
    acceptNotify();
    return true;
}

void CameraCore::closeNotifyAcceptor()
{
    if (!notifyAcceptor)
        return;
    // Read before the reset, since the address and port can no longer be asked for once the socket
    // is closed.
    const tcp::endpoint endpoint = notifyAcceptor->local_endpoint();
    notifyAcceptor.reset();
    // Without SO_REUSEADDR the port is nobody else's, not even through a port-0 bind; with it
    // when connections of this port still linger in TIME_WAIT.
    for (const bool reuse: {false, true})
    {
        asio::error_code ec;
        auto holder = std::make_unique<tcp::acceptor>(io);
        holder->open(endpoint.protocol(), ec);
        if (!ec && reuse)
            holder->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            holder->bind(endpoint, ec);
        if (!ec)
        {
            notifyPortHolder = std::move(holder);
            return;
        }
    }
    // The port is refused all the same; it is just not reserved against other servers.
    log("notification port " + std::to_string(endpoint.port()) + " could not be held while refusing");
}

bool CameraCore::moveNotifyAcceptor(std::string* error)
{
    if (!notifyAcceptor)
        return false;
    // The new port is bound before the old one is let go of, so the two never coincide.
    auto acceptor =
        listenOn(io, "notification server", {notifyAcceptor->local_endpoint().address(), 0}, error);
    if (!acceptor)
        return false;
    // Must come before the slot is overwritten, because it takes the old port from the acceptor
    // still in it. The old accept's handler then finds another acceptor in the slot and ends.
    closeNotifyAcceptor();
    notifyPort = acceptor->local_endpoint().port();
    notifyAcceptor = std::move(acceptor);
    acceptNotify();
    return true;
}

void CameraCore::onNotifyAccepted(tcp::socket socket)
{
    {
        // Counters are kept apart from the set because other threads read and wait on them, while
        // the set belongs to the I/O thread.
        std::lock_guard lock(mutex);
        ++acceptedConnections;
        changed.notify_all();
    }
    auto connection = std::make_shared<NotificationConnection>(shared_from_this(), std::move(socket));
    notifyConnections.insert(connection);
    int open = 0;
    {
        std::lock_guard lock(mutex);
        open = ++openConnections;
        changed.notify_all();
    }
    log("notification connection from " + connection->peer() + " accepted (" + std::to_string(open) + " open)"
        + (stalled ? ", stalled" : ""));
    connection->start();
    if (config.streamFault == StreamFault::reset)
    {
        // A moment of an ordinary connection first, so that the peer meets the reset in a
        // read rather than in its connect.
        auto timer = std::make_shared<asio::steady_timer>(io, kResetAfter);
        // The handler owns the timer: without that, the timer would be destroyed at the end of
        // this block, which cancels the wait and resets the connection at once.
        timer->async_wait([timer, connection](const asio::error_code&) { connection->close(true); });
    }
    if (!stalled
        && (config.streamFault == StreamFault::garbage || config.streamFault == StreamFault::oversize))
        connection->send(wireForm(makeMessage("heartbeat", 0, {}, "health check")), nullptr);
}

void CameraCore::notifyClosed(const std::shared_ptr<NotificationConnection>& connection)
{
    // A connection reported closed twice is counted once: with 3 open, the first report leaves 2
    // and the second changes nothing.
    if (notifyConnections.erase(connection) == 0)
        return;
    int open = 0;
    {
        std::lock_guard lock(mutex);
        open = --openConnections;
        changed.notify_all();
    }
    log("notification connection from " + connection->peer() + " closed (" + std::to_string(open) + " open)");
}

void CameraCore::httpClosed(const std::shared_ptr<HttpConnection>& connection)
{
    httpConnections.erase(connection);
}

void CameraCore::broadcast(const std::string& bytes, const std::shared_ptr<WriteTicket>& ticket)
{
    if (!stalled)
    {
        for (const auto& connection: std::set(notifyConnections))
            connection->send(bytes, ticket);
    }
    if (ticket)
        ticket->markQueued();
}

void CameraCore::broadcastAndWait(const std::string& bytes, bool message)
{
    auto ticket = std::make_shared<WriteTicket>();
    // The bytes are copied and the ticket is shared, so a broadcast that runs after the caller has
    // timed out still finds both. The wire form is made inside the task because it draws on
    // garbageBytes, which belongs to the I/O thread.
    post([self = shared_from_this(), bytes, ticket, message]
        { self->broadcast(message ? self->wireForm(bytes) : bytes, ticket); });
    std::unique_lock lock(ticket->mutex);
    ticket->done.wait_for(lock, kIoWaitBound, [&] { return ticket->queued && ticket->pending == 0; });
}

void CameraCore::scheduleHeartbeat(bool fromTick)
{
    Heartbeat hb;
    {
        std::lock_guard lock(mutex);
        hb = state.heartbeat;
    }
    // Without a timer the camera is stopped; startOnIo calls this again and picks up the heartbeat
    // settings then.
    if (!heartbeatTimer)
        return;
    // An interval below one second would make the timer expire at once, again and again.
    // Cancelling also ends a wait armed under earlier settings.
    if (!hb.enabled || !hb.tcp || hb.intervalSeconds < 1)
    {
        heartbeatTimer->cancel();
        return;
    }
    // A tick due at 10.00 s whose handler runs at 10.03 s sets the next for 15.00 s at an interval
    // of 5, so delays do not add up. Setting a new expiry cancels a wait still pending.
    const std::chrono::seconds interval(hb.intervalSeconds);
    // Ticks keep their pace from the previous expiry; an update starts a new period now.
    if (fromTick)
        heartbeatTimer->expires_at(heartbeatTimer->expiry() + interval);
    else
        heartbeatTimer->expires_after(interval);
    heartbeatTimer->async_wait(
        [self = shared_from_this(), timer = heartbeatTimer.get()](const asio::error_code& ec)
        {
            // The comparison catches a tick that was already queued when the camera stopped, or
            // stopped and started again with a new timer.
            if (ec || timer != self->heartbeatTimer.get())
                return;
            // While stalled, broadcast sends nothing but the ticks go on, so heartbeats resume in
            // the old rhythm.
            self->broadcast(self->wireForm(self->makeMessage("heartbeat", 0, {}, "health check")), nullptr);
            self->scheduleHeartbeat(true);
        });
}

} // namespace vca_sim::detail
