// The two servers of the simulated camera on one Asio I/O thread per camera. The camera's
// state (rules, heartbeat, request record, faults) sits behind one mutex so the test thread
// and the I/O thread can both reach it; sockets and timers are touched only on the I/O thread.

#include "vca_sim/simulated_camera.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cgi.h"
#include "http_auth.h"
#include "message.h"

namespace vca_sim {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kCgiPath = "/nvc-cgi/admin/param.fcgi";
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr auto kHttpIdleTimeout = 30s;
// Bound of the calls that wait for the I/O thread, so a peer that never reads cannot hang a test.
constexpr auto kIoWaitBound = 10s;
constexpr auto kAcceptRetryDelay = 100ms;

const char* reasonPhrase(int status)
{
    switch (status)
    {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string endpointText(const tcp::socket& socket)
{
    asio::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    return ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(),
            [](char x, char y)
            { return std::tolower((unsigned char) x) == std::tolower((unsigned char) y); });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Counts the writes of one sending call over all connections, so the caller can wait for them.
struct WriteTicket
{
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
    bool queued = false;

    void add()
    {
        std::lock_guard lock(mutex);
        ++pending;
    }
    void finish()
    {
        std::lock_guard lock(mutex);
        --pending;
        done.notify_all();
    }
    void markQueued()
    {
        std::lock_guard lock(mutex);
        queued = true;
        done.notify_all();
    }
};

} // namespace

class HttpConnection;
class NotifyConnection;

struct CameraCore
{
    explicit CameraCore(CameraConfig c):
        config(std::move(c))
    {
    }

    void log(const std::string& line)
    {
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard lock(mutex);
            sink = logSink;
        }
        if (sink)
            sink(line);
    }

    // Queues fn on the I/O thread; false when the camera does not run.
    bool post(std::function<void()> fn)
    {
        std::lock_guard lock(ioMutex);
        // `io` is set before `running` turns true and reset only after it turned false.
        if (!running)
            return false;
        asio::post(*io, std::move(fn));
        return true;
    }

    // Runs fn on the I/O thread and waits for it (bounded); inline when already there.
    void runOnIo(std::function<void()> fn)
    {
        if (ioThreadId == std::this_thread::get_id())
        {
            fn();
            return;
        }
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
        auto result = task->get_future();
        // A task dropped with a stopped context breaks its promise, which ends the wait too.
        if (post([task] { (*task)(); }))
            result.wait_for(kIoWaitBound);
    }

    std::string cameraAddress() const
    {
        const auto& a = config.bindAddress;
        return a == "0.0.0.0" || a == "::" || a.empty() ? std::string("127.0.0.1") : a;
    }

    std::string makeMessage(
        const std::string& type, int ruleNumber, const std::string& ruleName, const std::string& info) const
    {
        detail::MessageFields fields;
        fields.ip = cameraAddress();
        fields.unitName = config.unitName;
        fields.type = type;
        fields.info = info;
        fields.ruleNumber = ruleNumber;
        fields.ruleName = ruleName;
        return frameMessage(detail::messageBody(fields));
    }

    // I/O thread.
    void acceptHttp() { acceptOn(httpAcceptor, &CameraCore::onHttpAccepted); }
    void acceptNotify() { acceptOn(notifyAcceptor, &CameraCore::onNotifyAccepted); }
    void acceptOn(std::unique_ptr<tcp::acceptor>& slot, void (CameraCore::*onAccepted)(tcp::socket));
    void onHttpAccepted(tcp::socket socket);
    void onNotifyAccepted(tcp::socket socket);
    bool openNotifyAcceptor(std::string* error);
    void broadcast(const std::string& bytes, const std::shared_ptr<WriteTicket>& ticket);
    void scheduleHeartbeat(bool fromTick);
    void shutdownOnIo();
    void notifyClosed(const std::shared_ptr<NotifyConnection>& connection);
    void httpClosed(const std::shared_ptr<HttpConnection>& connection);
    // Sends to every connection and waits until written (bounded); any thread but the I/O one.
    void broadcastAndWait(const std::string& bytes);

    const CameraConfig config;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    detail::CgiState state;
    std::optional<std::string> reportedPort;
    std::vector<CgiRequest> requests;
    std::vector<QueryFault> faults;
    int acceptedConnections = 0;
    int openConnections = 0;
    std::function<void(const std::string&)> logSink;

    std::mutex lifeMutex; //< Serializes start and stop.
    std::mutex ioMutex; //< Guards `io` and `running` against a concurrent stop.
    bool running = false;
    std::atomic<std::thread::id> ioThreadId;
    std::atomic<std::uint16_t> httpPort{0};
    std::atomic<std::uint16_t> notifyPort{0};

    std::unique_ptr<asio::io_context> io;
    std::thread ioThread;
    // The members below are used on the I/O thread only.
    std::unique_ptr<tcp::acceptor> httpAcceptor;
    std::unique_ptr<tcp::acceptor> notifyAcceptor;
    std::unique_ptr<asio::steady_timer> heartbeatTimer;
    std::unique_ptr<detail::Authenticator> authenticator;
    std::set<std::shared_ptr<HttpConnection>> httpConnections;
    std::set<std::shared_ptr<NotifyConnection>> notifyConnections;
    bool stalled = false;
    bool accepting = true;
};

// One notification connection: written, never read (what the peer sends is drained).
class NotifyConnection: public std::enable_shared_from_this<NotifyConnection>
{
public:
    NotifyConnection(CameraCore& impl, tcp::socket socket):
        m_impl(impl),
        m_socket(std::move(socket)),
        m_peer(endpointText(m_socket))
    {
        asio::error_code ec;
        m_socket.set_option(tcp::no_delay(true), ec);
    }

    const std::string& peer() const { return m_peer; }

    void start() { drain(); }

    void send(const std::string& bytes, const std::shared_ptr<WriteTicket>& ticket)
    {
        if (m_closed || m_closeAfterWrites)
            return;
        ticket->add();
        m_queue.push_back({bytes, ticket});
        if (!m_writing)
            writeNext();
    }

    void closeAfterWrites()
    {
        m_closeAfterWrites = true;
        if (!m_writing)
            close(false);
    }

    void close(bool reset)
    {
        if (m_closed)
            return;
        m_closed = true;
        asio::error_code ec;
        if (reset)
            m_socket.set_option(asio::socket_base::linger(true, 0), ec);
        else
            m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
        // Waiting senders are released now; the write in flight keeps its buffer until its
        // completion runs, which may never happen once the I/O thread stops.
        for (auto& pending: m_queue)
        {
            if (pending.ticket)
                pending.ticket->finish();
            pending.ticket.reset();
        }
        m_queue.resize(m_writing && !m_queue.empty() ? 1 : 0);
        m_impl.notifyClosed(shared_from_this());
    }

private:
    struct Pending
    {
        std::string bytes;
        std::shared_ptr<WriteTicket> ticket;
    };

    void drain()
    {
        m_socket.async_read_some(asio::buffer(m_drainBuffer),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t)
            {
                if (self->m_closed)
                    return;
                if (ec)
                {
                    self->close(false);
                    return;
                }
                self->drain();
            });
    }

    void writeNext()
    {
        if (m_queue.empty())
        {
            m_writing = false;
            if (m_closeAfterWrites)
                close(false);
            return;
        }
        m_writing = true;
        asio::async_write(m_socket, asio::buffer(m_queue.front().bytes),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t)
            {
                if (const auto& ticket = self->m_queue.front().ticket)
                    ticket->finish();
                self->m_queue.pop_front();
                self->m_writing = false;
                if (self->m_closed)
                    return;
                if (ec)
                {
                    self->close(false);
                    return;
                }
                self->writeNext();
            });
    }

    CameraCore& m_impl;
    tcp::socket m_socket;
    std::string m_peer;
    std::array<char, 1024> m_drainBuffer{};
    std::deque<Pending> m_queue;
    bool m_writing = false;
    bool m_closeAfterWrites = false;
    bool m_closed = false;
};

// One HTTP connection of the CGI: keep-alive, one request at a time.
class HttpConnection: public std::enable_shared_from_this<HttpConnection>
{
public:
    HttpConnection(CameraCore& impl, tcp::socket socket):
        m_impl(impl),
        m_socket(std::move(socket)),
        m_timer(m_socket.get_executor()),
        m_buffer(kMaxRequestHead),
        m_peer(endpointText(m_socket))
    {
    }

    void start() { readHead(); }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        asio::error_code ec;
        m_timer.cancel();
        m_socket.shutdown(tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
        m_impl.httpClosed(shared_from_this());
    }

private:
    void readHead()
    {
        m_timer.expires_after(kHttpIdleTimeout);
        m_timer.async_wait(
            [self = shared_from_this()](const asio::error_code& ec)
            {
                if (!ec)
                    self->close();
            });
        asio::async_read_until(m_socket, m_buffer, "\r\n\r\n",
            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) { self->onHead(ec, n); });
    }

    void onHead(const asio::error_code& ec, std::size_t size)
    {
        if (m_closed)
            return;
        m_timer.cancel();
        if (ec == asio::error::not_found)
        {
            m_impl.log(
                "http " + m_peer + " request head over " + std::to_string(kMaxRequestHead) + " bytes: 431");
            respond(431, "#431 request head too large\r\n", {}, false);
            return;
        }
        if (ec)
        {
            close();
            return;
        }
        const std::string head(asio::buffers_begin(m_buffer.data()),
            asio::buffers_begin(m_buffer.data()) + static_cast<std::ptrdiff_t>(size));
        m_buffer.consume(size);
        handle(head);
    }

    void handle(const std::string& head)
    {
        std::string_view rest(head);
        const auto lineEnd = rest.find("\r\n");
        const std::string_view requestLine = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd + 2);

        const auto sp1 = requestLine.find(' ');
        const auto sp2 = requestLine.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1)
        {
            respond(400, "#400 bad request line\r\n", {}, false);
            return;
        }
        const std::string method(requestLine.substr(0, sp1));
        const std::string target(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        const std::string_view version = requestLine.substr(sp2 + 1);

        std::string authorization;
        std::string connection;
        bool hasBody = false;
        while (!rest.empty())
        {
            const auto end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trim(line.substr(colon + 1));
            if (equalsNoCase(name, "Authorization"))
                authorization = value;
            else if (equalsNoCase(name, "Connection"))
                connection = value;
            else if ((equalsNoCase(name, "Content-Length") && value != "0")
                || equalsNoCase(name, "Transfer-Encoding"))
            {
                hasBody = true;
            }
        }
        bool keepAlive = version == "HTTP/1.1" ? !equalsNoCase(connection, "close")
                                               : equalsNoCase(connection, "keep-alive");
        if (hasBody)
        {
            // The CGI takes no request bodies; without reading one the connection cannot go on.
            respond(400, "#400 request bodies are not accepted\r\n", {}, false);
            return;
        }

        const auto question = target.find('?');
        CgiRequest request;
        request.method = method;
        request.path = target.substr(0, question);
        request.query = question == std::string::npos ? std::string{} : target.substr(question + 1);

        const auto verdict = m_impl.authenticator->check(method, target, authorization);
        request.authorized = verdict == detail::Authenticator::Result::granted;
        {
            std::lock_guard lock(m_impl.mutex);
            m_impl.requests.push_back(request);
            m_impl.changed.notify_all();
        }
        const std::string logHead = "http " + m_peer + " " + method + " " + target;

        if (!request.authorized)
        {
            const bool stale = verdict == detail::Authenticator::Result::staleNonce;
            m_impl.log(logHead + " -> 401" + (authorization.empty() ? "" : " (credentials refused)"));
            respond(401, "#401 unauthorized\r\n",
                "WWW-Authenticate: " + m_impl.authenticator->challenge(stale) + "\r\n", keepAlive);
            return;
        }
        if (request.path != kCgiPath)
        {
            m_impl.log(logHead + " -> 404");
            respond(404, "#404 not found\r\n", {}, keepAlive);
            return;
        }
        if (method != "GET")
        {
            m_impl.log(logHead + " -> 405");
            respond(405, "#405 method not allowed\r\n", "Allow: GET\r\n", keepAlive);
            return;
        }

        std::optional<QueryFault> fault;
        int status = 200;
        std::string body;
        bool heartbeatChanged = false;
        {
            std::lock_guard lock(m_impl.mutex);
            auto& faults = m_impl.faults;
            const auto it = std::find_if(faults.begin(), faults.end(),
                [&](const QueryFault& f) { return f.query == request.query && f.remaining != 0; });
            if (it != faults.end())
            {
                fault = *it;
                if (it->remaining > 0 && --it->remaining == 0)
                    faults.erase(it);
            }
            if (fault && (fault->status || fault->body || fault->rawAnswer))
            {
                status = fault->status.value_or(200);
                body = fault->body.value_or(std::string{});
            }
            else
            {
                m_impl.state.listenPort =
                    m_impl.reportedPort.value_or(std::to_string(m_impl.notifyPort.load()));
                auto answer = detail::answerCgiQuery(request.query, m_impl.state);
                body = std::move(answer.body);
                heartbeatChanged = answer.heartbeatChanged;
            }
        }
        if (heartbeatChanged)
            m_impl.scheduleHeartbeat(false);
        m_impl.log(logHead + " -> " + std::to_string(status) + (fault ? " (fault)" : "") + ": "
            + body.substr(0, body.find("\r\n")));

        if (fault && fault->rawAnswer)
        {
            m_out = *fault->rawAnswer;
            asio::async_write(m_socket, asio::buffer(m_out),
                [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
            return;
        }
        if (fault && fault->headDelay > 0ms)
        {
            m_timer.expires_after(fault->headDelay);
            m_timer.async_wait(
                [self = shared_from_this(), status, body, stall = fault->stallInBody, keepAlive](
                    const asio::error_code& ec)
                {
                    if (ec || self->m_closed)
                        return;
                    self->answer(status, body, stall, keepAlive);
                });
            return;
        }
        answer(status, body, fault && fault->stallInBody, keepAlive);
    }

    void answer(int status, const std::string& body, bool stallInBody, bool keepAlive)
    {
        if (!stallInBody)
        {
            respond(status, body, {}, keepAlive);
            return;
        }
        // Announce the whole body, send half of it, then nothing more until the peer gives up.
        const std::size_t declared = std::max<std::size_t>(body.size(), 2);
        m_out = head(status, declared, {}, true) + body.substr(0, declared / 2);
        asio::async_write(m_socket, asio::buffer(m_out),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t)
            {
                if (ec)
                {
                    self->close();
                    return;
                }
                self->waitForPeerClose();
            });
    }

    void waitForPeerClose()
    {
        m_socket.async_read_some(asio::buffer(m_sink),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t)
            {
                if (self->m_closed)
                    return;
                if (ec)
                {
                    self->close();
                    return;
                }
                self->waitForPeerClose();
            });
    }

    std::string head(int status, std::size_t length, const std::string& extraHeaders, bool keepAlive) const
    {
        return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status)
            + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length)
            + "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n" + extraHeaders + "\r\n";
    }

    void respond(int status, const std::string& body, const std::string& extraHeaders, bool keepAlive)
    {
        m_out = head(status, body.size(), extraHeaders, keepAlive) + body;
        asio::async_write(m_socket, asio::buffer(m_out),
            [self = shared_from_this(), keepAlive](const asio::error_code& ec, std::size_t)
            {
                if (self->m_closed)
                    return;
                if (ec || !keepAlive)
                {
                    self->close();
                    return;
                }
                self->readHead();
            });
    }

    CameraCore& m_impl;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    asio::streambuf m_buffer;
    std::string m_peer;
    std::string m_out;
    std::array<char, 512> m_sink{};
    bool m_closed = false;
};

// Accepts on `slot` until its acceptor is closed or replaced, handing each connection to
// `onAccepted`. Another accept error (out of descriptors, say) is retried shortly rather than
// in a spin.
void CameraCore::acceptOn(std::unique_ptr<tcp::acceptor>& slot, void (CameraCore::*onAccepted)(tcp::socket))
{
    tcp::acceptor* acceptor = slot.get();
    acceptor->async_accept(
        [this, &slot, acceptor, onAccepted](const asio::error_code& ec, tcp::socket socket)
        {
            if (ec == asio::error::operation_aborted || acceptor != slot.get())
                return;
            if (ec)
            {
                auto timer = std::make_shared<asio::steady_timer>(*io, kAcceptRetryDelay);
                timer->async_wait(
                    [this, timer, &slot, acceptor, onAccepted](const asio::error_code& e)
                    {
                        if (!e && acceptor == slot.get())
                            acceptOn(slot, onAccepted);
                    });
                return;
            }
            (this->*onAccepted)(std::move(socket));
            acceptOn(slot, onAccepted);
        });
}

void CameraCore::onHttpAccepted(tcp::socket socket)
{
    auto connection = std::make_shared<HttpConnection>(*this, std::move(socket));
    httpConnections.insert(connection);
    connection->start();
}

bool CameraCore::openNotifyAcceptor(std::string* error)
{
    asio::error_code ec;
    const auto address = asio::ip::make_address(config.bindAddress, ec);
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    const tcp::endpoint endpoint(address, notifyPort.load() ? notifyPort.load() : config.notificationPort);
    if (!ec)
        acceptor->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor->bind(endpoint, ec);
    if (!ec)
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        if (error)
            *error = "notification server on " + config.bindAddress + ":" + std::to_string(endpoint.port())
                + ": " + ec.message();
        return false;
    }
    notifyPort = acceptor->local_endpoint().port();
    notifyAcceptor = std::move(acceptor);
    acceptNotify();
    return true;
}

void CameraCore::onNotifyAccepted(tcp::socket socket)
{
    auto connection = std::make_shared<NotifyConnection>(*this, std::move(socket));
    notifyConnections.insert(connection);
    int open = 0;
    {
        std::lock_guard lock(mutex);
        ++acceptedConnections;
        open = ++openConnections;
        changed.notify_all();
    }
    log("notification connection from " + connection->peer() + " accepted (" + std::to_string(open) + " open)"
        + (stalled ? ", stalled" : ""));
    connection->start();
}

void CameraCore::notifyClosed(const std::shared_ptr<NotifyConnection>& connection)
{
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
        for (const auto& connection: notifyConnections)
            connection->send(bytes, ticket);
    }
    ticket->markQueued();
}

void CameraCore::broadcastAndWait(const std::string& bytes)
{
    auto ticket = std::make_shared<WriteTicket>();
    if (!post([this, bytes, ticket] { broadcast(bytes, ticket); }))
        return;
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
    if (!heartbeatTimer)
        return;
    if (!hb.enabled || !hb.tcp || hb.intervalSeconds < 1)
    {
        heartbeatTimer->cancel();
        return;
    }
    const std::chrono::seconds interval(hb.intervalSeconds);
    // Ticks keep their pace from the previous expiry; an update starts a new period now.
    if (fromTick)
        heartbeatTimer->expires_at(heartbeatTimer->expiry() + interval);
    else
        heartbeatTimer->expires_after(interval);
    heartbeatTimer->async_wait(
        [this](const asio::error_code& ec)
        {
            if (ec)
                return;
            auto ticket = std::make_shared<WriteTicket>();
            broadcast(makeMessage("heartbeat", 0, {}, "health check"), ticket);
            scheduleHeartbeat(true);
        });
}

void CameraCore::shutdownOnIo()
{
    httpAcceptor.reset();
    notifyAcceptor.reset();
    heartbeatTimer.reset();
    // close() removes each connection from its set.
    for (const auto& connection: std::set(notifyConnections))
        connection->close(false);
    for (const auto& connection: std::set(httpConnections))
        connection->close();
}

struct SimulatedCamera::Impl: CameraCore
{
    using CameraCore::CameraCore;
};

SimulatedCamera::SimulatedCamera(CameraConfig config):
    m_impl(std::make_unique<Impl>(std::move(config)))
{
    m_impl->state.rules = detail::normalizeRules(m_impl->config.rules);
    m_impl->state.heartbeat = m_impl->config.heartbeat;
}

SimulatedCamera::~SimulatedCamera()
{
    stop();
}

void SimulatedCamera::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->logSink = std::move(log);
}

bool SimulatedCamera::start(std::string* error)
{
    auto& d = *m_impl;
    std::lock_guard life(d.lifeMutex);
    if (d.io)
        return true;
    d.io = std::make_unique<asio::io_context>(1);
    d.accepting = true;
    d.stalled = false;

    asio::error_code ec;
    const auto address = asio::ip::make_address(d.config.bindAddress, ec);
    if (ec)
    {
        if (error)
            *error = "bad bind address \"" + d.config.bindAddress + "\": " + ec.message();
        d.io.reset();
        return false;
    }
    auto http = std::make_unique<tcp::acceptor>(*d.io);
    // A restart binds the ports of the previous run again, as a rebooted camera would.
    const tcp::endpoint endpoint(address, d.httpPort ? d.httpPort.load() : d.config.httpPort);
    http->open(endpoint.protocol(), ec);
    if (!ec)
        http->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        http->bind(endpoint, ec);
    if (!ec)
        http->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        if (error)
            *error = "CGI server on " + d.config.bindAddress + ":" + std::to_string(endpoint.port()) + ": "
                + ec.message();
        http.reset();
        d.io.reset();
        return false;
    }
    d.httpPort = http->local_endpoint().port();
    d.httpAcceptor = std::move(http);
    if (!d.openNotifyAcceptor(error))
    {
        d.httpAcceptor.reset();
        d.io.reset();
        return false;
    }
    d.heartbeatTimer = std::make_unique<asio::steady_timer>(*d.io);
    d.authenticator = std::make_unique<detail::Authenticator>(
        d.config.auth, d.config.user, d.config.password, "vca-camera-sim");
    d.acceptHttp();
    d.scheduleHeartbeat(false);
    d.ioThread = std::thread(
        [&d, io = d.io.get()]
        {
            d.ioThreadId = std::this_thread::get_id();
            io->run();
        });
    std::lock_guard lock(d.ioMutex);
    d.running = true;
    return true;
}

void SimulatedCamera::stop()
{
    auto& d = *m_impl;
    std::lock_guard life(d.lifeMutex);
    if (!d.io)
        return;
    d.runOnIo([&d] { d.shutdownOnIo(); });
    {
        std::lock_guard lock(d.ioMutex);
        d.running = false;
    }
    d.io->stop();
    d.ioThread.join();
    d.ioThreadId = std::thread::id();
    // Handlers still queued hold connections; they go with the context.
    std::unique_ptr<asio::io_context> io;
    {
        std::lock_guard lock(d.ioMutex);
        io = std::move(d.io);
    }
    io.reset();
    d.authenticator.reset();
    d.httpConnections.clear();
    d.notifyConnections.clear();
    std::lock_guard lock(d.mutex);
    d.openConnections = 0;
    d.changed.notify_all();
}

std::uint16_t SimulatedCamera::httpPort() const
{
    return m_impl->httpPort;
}

std::uint16_t SimulatedCamera::notificationPort() const
{
    return m_impl->notifyPort;
}

std::string SimulatedCamera::httpHostPort() const
{
    return m_impl->cameraAddress() + ":" + std::to_string(httpPort());
}

std::vector<Rule> SimulatedCamera::rules() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->state.rules;
}

void SimulatedCamera::setRules(std::vector<Rule> rules)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->state.rules = detail::normalizeRules(std::move(rules));
}

Heartbeat SimulatedCamera::heartbeat() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->state.heartbeat;
}

void SimulatedCamera::setReportedNotificationPort(std::optional<std::string> value)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->reportedPort = std::move(value);
}

std::vector<CgiRequest> SimulatedCamera::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

void SimulatedCamera::clearRequests()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

bool SimulatedCamera::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

void SimulatedCamera::addQueryFault(QueryFault fault)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back(std::move(fault));
}

void SimulatedCamera::clearQueryFaults()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->faults.clear();
}

int SimulatedCamera::connectionCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->openConnections;
}

int SimulatedCamera::acceptedCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->acceptedConnections;
}

bool SimulatedCamera::waitForAccepted(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->acceptedConnections >= count; });
}

bool SimulatedCamera::waitForConnectionCount(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->openConnections == count; });
}

bool SimulatedCamera::fireRule(int ruleNumber)
{
    std::string message;
    {
        std::lock_guard lock(m_impl->mutex);
        const auto& rules = m_impl->state.rules;
        const auto it =
            std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.number == ruleNumber; });
        if (it == rules.end() || !it->enabled || !it->tcpNotification)
            return false;
        const std::string info =
            it->description.empty() ? "rule " + it->name + " triggered" : it->description;
        message = m_impl->makeMessage(it->eventType, it->number, it->name, info);
    }
    m_impl->log("rule " + std::to_string(ruleNumber) + " fired");
    m_impl->broadcastAndWait(message);
    return true;
}

void SimulatedCamera::sendMessage(const std::string& type)
{
    m_impl->broadcastAndWait(buildMessage(type));
}

std::string SimulatedCamera::buildMessage(
    const std::string& type, int ruleNumber, const std::string& ruleName) const
{
    const std::string info = type == "heartbeat" ? std::string("health check")
        : ruleName.empty()                       ? type + " event"
                                                 : "rule " + ruleName + " triggered";
    return m_impl->makeMessage(type, ruleNumber, ruleName, info);
}

void SimulatedCamera::sendRaw(const std::vector<std::string>& pieces, std::chrono::milliseconds pause)
{
    for (std::size_t i = 0; i < pieces.size(); ++i)
    {
        if (i > 0 && pause > 0ms)
            std::this_thread::sleep_for(pause);
        m_impl->broadcastAndWait(pieces[i]);
    }
}

void SimulatedCamera::closeConnections()
{
    m_impl->runOnIo(
        [&d = *m_impl]
        {
            for (const auto& connection: std::set(d.notifyConnections))
                connection->closeAfterWrites();
        });
}

void SimulatedCamera::resetConnections()
{
    m_impl->runOnIo(
        [&d = *m_impl]
        {
            for (const auto& connection: std::set(d.notifyConnections))
                connection->close(true);
        });
}

void SimulatedCamera::setAccepting(bool accepting)
{
    m_impl->runOnIo(
        [&d = *m_impl, accepting]
        {
            if (accepting == d.accepting)
                return;
            d.accepting = accepting;
            if (!accepting)
            {
                d.notifyAcceptor.reset();
                d.log("notification server stopped accepting");
                return;
            }
            std::string error;
            if (d.openNotifyAcceptor(&error))
                d.log("notification server accepting again");
            else
                d.log("notification server cannot accept again: " + error);
        });
}

void SimulatedCamera::setStalled(bool stalled)
{
    m_impl->runOnIo([&d = *m_impl, stalled] { d.stalled = stalled; });
}

} // namespace vca_sim
