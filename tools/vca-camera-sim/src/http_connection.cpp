/*
 * Runs one HTTP connection as a chain of asynchronous steps: collect a head, parse it,
 * authenticate, choose an answer, write it, then start over or close. Each pending handler holds a
 * shared pointer to the connection, which keeps it alive until the handler has run. A single timer
 * serves both as the deadline for reading and writing and as the delay before an answer, so a new
 * use replaces the previous one. Requests, faults and camera state live in the shared core and are
 * touched under its mutex, while the socket and buffers belong to the connection alone.
 */
#include "http_connection.h"

#include <algorithm>

#include "camera_core.h"

namespace vca_sim::detail {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kCgiPath = "/nvc-cgi/admin/param.fcgi";
// Bound of a whole request head, and of writing a whole answer, on one connection.
constexpr auto kHttpIdleTimeout = 30s;

// A configured fault may set a status not listed here; 418, for example, goes out as "418 Status".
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

} // namespace

// The timer and the peer text are taken from m_socket, not from the moved-from parameter, so
// m_socket must stay declared before both.
HttpConnection::HttpConnection(std::shared_ptr<CameraCore> core, tcp::socket socket):
    m_core(std::move(core)),
    m_socket(std::move(socket)),
    m_timer(m_socket.get_executor()),
    m_peer(endpointText(m_socket))
{
}

void HttpConnection::close()
{
    // Several handlers may ask for the close; only the first does the work, so httpClosed is
    // called once.
    if (m_closed)
        return;
    m_closed = true;
    asio::error_code ec;
    m_timer.cancel();
    // Errors go into ec and are ignored, as the peer may already be gone.
    m_socket.shutdown(tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
    m_core->httpClosed(shared_from_this());
}

void HttpConnection::armDeadline()
{
    // A deadline that expired while it was being replaced still runs its handler with success;
    // the generation tells it apart from the current one.
    const unsigned generation = ++m_deadlineGeneration;
    // Setting a new expiry also cancels the wait still pending, whose handler then gets an error
    // and does nothing.
    m_timer.expires_after(kHttpIdleTimeout);
    m_timer.async_wait(
        [self = shared_from_this(), generation](const asio::error_code& ec)
        {
            if (!ec && generation == self->m_deadlineGeneration)
                self->close();
        });
}

void HttpConnection::cancelDeadline()
{
    // Cancelling cannot recall a handler that is already queued with success, so the generation
    // must move on as well.
    ++m_deadlineGeneration;
    m_timer.cancel();
}

void HttpConnection::readHead()
{
    // One deadline for the whole head, however many reads it takes.
    armDeadline();
    // Parses before reading: m_received may already hold a pipelined request, and waiting for more
    // bytes first could stall it until the deadline.
    onReceived();
}

void HttpConnection::readMore()
{
    // Never reads past the limit, so the subtraction cannot wrap. With 2048 bytes of chunk and 500
    // left below the limit, at most 500 are read.
    const std::size_t room = std::min(m_chunk.size(), kMaxRequestHead - m_received.size());
    m_socket.async_read_some(asio::buffer(m_chunk.data(), room),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n)
        {
            // A read may have completed before close() ran, so its handler can still arrive
            // afterwards.
            if (self->m_closed)
                return;
            if (ec)
            {
                self->close();
                return;
            }
            self->m_received.append(self->m_chunk.data(), n);
            self->onReceived();
        });
}

void HttpConnection::onReceived()
{
    const ParsedRequestHead parsed = parseRequestHead(m_received);
    switch (parsed.outcome)
    {
        case ParsedRequestHead::Outcome::incomplete: readMore(); return;
        case ParsedRequestHead::Outcome::refused:
            cancelDeadline();
            m_core->log("http " + m_peer + " " + parsed.error + ": " + std::to_string(parsed.errorStatus));
            // Closes after the answer, since a refused head gives no reliable place where the next
            // request would start.
            respond(parsed.errorStatus,
                "#" + std::to_string(parsed.errorStatus) + " " + parsed.error + "\r\n", {}, false);
            return;
        case ParsedRequestHead::Outcome::complete: break;
    }
    cancelDeadline();
    // Bytes after the head (a pipelined request) stay for the next turn.
    m_received.erase(0, parsed.size);
    handle(parsed.head);
}

void HttpConnection::handle(const RequestHead& head)
{
    const std::string& method = head.method;
    const std::string& target = head.target;
    const bool keepAlive = head.keepAlive;
    CameraCore& core = *m_core;

    const auto question = target.find('?');
    CgiRequest request;
    request.method = method;
    request.path = target.substr(0, question);
    request.query = question == std::string::npos ? std::string{} : target.substr(question + 1);

    // Call this once per request: a granted Digest check stores the nonce count, so a second call
    // with the same header would be denied as a replay.
    const auto verdict = core.authenticator->check(method, target, head.authorization);
    request.authorized = verdict == Authenticator::Result::granted;
    {
        std::lock_guard lock(core.mutex);
        // Recorded before any refusal, so 401, 404 and 405 requests appear in the list too.
        core.requests.push_back(request);
        core.changed.notify_all();
    }
    const std::string logHead = "http " + m_peer + " " + method + " " + target;

    if (!request.authorized)
    {
        const bool stale = verdict == Authenticator::Result::staleNonce;
        core.log(logHead + " -> 401" + (head.authorization.empty() ? "" : " (credentials refused)"));
        respond(401, "#401 unauthorized\r\n",
            "WWW-Authenticate: " + core.authenticator->challenge(stale) + "\r\n", keepAlive);
        return;
    }
    if (request.path != kCgiPath)
    {
        core.log(logHead + " -> 404");
        respond(404, "#404 not found\r\n", {}, keepAlive);
        return;
    }
    if (method != "GET")
    {
        core.log(logHead + " -> 405");
        respond(405, "#405 method not allowed\r\n", "Allow: GET\r\n", keepAlive);
        return;
    }

    std::optional<QueryFault> fault;
    int status = 200;
    std::string body;
    bool heartbeatChanged = false;
    {
        std::lock_guard lock(core.mutex);
        auto& faults = core.faults;
        const auto it = std::find_if(faults.begin(), faults.end(),
            [&](const QueryFault& f) { return f.query == request.query && f.remaining != 0; });
        if (it != faults.end())
        {
            // Copied, because the entry may be erased on the next line while the fault is still
            // needed after the lock is released. A count of 2 serves two requests and is then
            // removed; a negative count is never used up.
            fault = *it;
            if (it->remaining > 0 && --it->remaining == 0)
                faults.erase(it);
        }
        // A fault that only delays or stalls falls through to the normal answer, which it then
        // slows down.
        if (fault && (fault->status || fault->body || fault->rawAnswer))
        {
            status = fault->status.value_or(200);
            body = fault->body.value_or(std::string{});
        }
        else
        {
            core.state.listenPort = core.reportedPort.value_or(std::to_string(core.notifyPort.load()));
            auto answer = answerCgiQuery(request.query, core.state);
            body = std::move(answer.body);
            heartbeatChanged = answer.heartbeatChanged;
        }
    }
    if (heartbeatChanged)
        core.scheduleHeartbeat(false);
    // Logs the first line of the body, cut to 200 characters; without a line break find() gives
    // npos and 200 applies.
    core.log(logHead + " -> " + std::to_string(status) + (fault ? " (fault)" : "") + ": "
        + body.substr(0, std::min<std::size_t>(body.find("\r\n"), 200)));

    if (fault && fault->rawAnswer)
    {
        // Sent as it stands, with no head added; delay, stall and keep-alive are passed over and
        // the connection closes afterwards.
        m_out = *fault->rawAnswer;
        armDeadline();
        asio::async_write(m_socket, asio::buffer(m_out),
            [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
        return;
    }
    // The longer delay wins, they are not added: 300 ms and 500 ms give 500 ms.
    const auto delay = std::max(fault ? fault->headDelay : 0ms, core.config.answerDelay);
    const bool stall = fault && fault->stallInBody;
    if (delay > 0ms)
    {
        ++m_deadlineGeneration;
        m_timer.expires_after(delay);
        m_timer.async_wait(
            [self = shared_from_this(), status, body = std::move(body), stall, keepAlive](
                const asio::error_code& ec)
            {
                // close() cancels the timer, which sets ec; m_closed covers a wait that had
                // already finished by then.
                if (ec || self->m_closed)
                    return;
                self->answer(status, body, stall, keepAlive);
            });
        return;
    }
    answer(status, body, stall, keepAlive);
}

void HttpConnection::answer(int status, const std::string& body, bool stallInBody, bool keepAlive)
{
    if (!stallInBody)
    {
        respond(status, body, {}, keepAlive);
        return;
    }
    // Announce the whole body, send half of it, then nothing more until the peer gives up.
    const std::size_t declared = std::max<std::size_t>(body.size(), 2);
    m_out = head(status, declared, {}, true) + body.substr(0, declared / 2);
    // A failed write leaves a socket whose read fails too, which closes the connection.
    asio::async_write(m_socket, asio::buffer(m_out),
        [self = shared_from_this()](const asio::error_code&, std::size_t) { self->waitForPeerClose(); });
}

void HttpConnection::waitForPeerClose()
{
    // The bytes are thrown away; the read is there to notice the end of the connection. No
    // deadline is armed on this path.
    m_socket.async_read_some(asio::buffer(m_chunk),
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

// extraHeaders must be empty or made of whole lines ending in CRLF, because the blank line that
// ends the head follows directly.
std::string HttpConnection::head(
    int status, std::size_t length, const std::string& extraHeaders, bool keepAlive) const
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status)
        + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length)
        + "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n" + extraHeaders + "\r\n";
}

void HttpConnection::respond(
    int status, const std::string& body, const std::string& extraHeaders, bool keepAlive)
{
    // asio does not copy the buffer, so the text must live in a member and stay unchanged until
    // the write completes.
    m_out = head(status, body.size(), extraHeaders, keepAlive) + body;
    // A peer that does not read its answer does not hold the connection for ever.
    armDeadline();
    asio::async_write(m_socket, asio::buffer(m_out),
        [self = shared_from_this(), keepAlive](const asio::error_code& ec, std::size_t)
        {
            if (self->m_closed)
                return;
            self->m_out = std::string();
            if (ec || !keepAlive)
            {
                self->close();
                return;
            }
            // Arms a fresh deadline, so a kept connection that sends no complete head within 30
            // seconds is closed.
            self->readHead();
        });
}

} // namespace vca_sim::detail
