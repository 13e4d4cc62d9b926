// A stand-in for a farm of simulated cameras, for the many-cameras benchmark only: N cameras
// on loopback served by a few Asio threads, each camera with its own HTTP port (a minimal
// parameter CGI without authentication: one enabled rule with notification on, the update
// acknowledgement, the notification port) and its own notification port, where every
// connection gets a heartbeat every 13 s and, at the rate set, md messages, each at its own
// phase. Writes a cameras file as the simulator's farm does.
//
// bench-farm --cameras N --cameras-file PATH [--threads N] [--base-port P]
// (camera i on ports P+2i for HTTP and P+2i+1 for notification; else the system chooses)
// Commands on standard input, one per line: "rate R" (md messages per second per connection;
// 0: heartbeats only), "count" (answers "sent MESSAGES CONNECTIONS"). Prints "ready" once the
// cameras file is written; ends at the end of its input.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "bench_support.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Each camera belongs to one io_context, and each context is run by a single thread, so
// connections, timers and connection lists need no locks. The mutable state shared between threads
// is the three atomics: the main thread sets the rate and reads the counters. A Camera accepts on
// two ports and hands each socket to a session object, which lives as long as one of its handlers
// is pending. For a new rate, main stores the value first and then posts to each camera's context,
// where the live connections restart their event timers.
constexpr auto kHeartbeatPeriod = 13s;

// Completed writes, heartbeats included, summed over all connections and not reset, so a
// throughput is the difference of two readings.
std::atomic<std::uint64_t> g_sent{0};
std::atomic<int> g_connections{0};
std::atomic<double> g_rate{0};

// Built once in main and read by all I/O threads; the strings are const, so connections send the
// same bytes without copying them.
struct Messages
{
    std::shared_ptr<const std::string> heartbeat =
        std::make_shared<std::string>(bench::cameraMessage("heartbeat"));
    std::shared_ptr<const std::string> motion = std::make_shared<std::string>(bench::cameraMessage("md"));
};

// Must be owned by a shared_ptr before start(), since each handler captures shared_from_this().
// The camera keeps only a weak_ptr, so the object goes away once its last handler has run.
class NotifyConnection: public std::enable_shared_from_this<NotifyConnection>
{
public:
    NotifyConnection(tcp::socket socket, const Messages& messages, unsigned seed):
        m_socket(std::move(socket)),
        m_heartbeatTimer(m_socket.get_executor()),
        m_eventTimer(m_socket.get_executor()),
        m_messages(messages),
        m_random(seed)
    {
    }

    void start()
    {
        // Matched by the decrement in the read handler, so start() must run once per connection.
        ++g_connections;
        // Each connection at its own phase, so that the farm's writes are spread evenly.
        std::uniform_int_distribution<int> phase(0, 12999);
        // The draw covers the 13 s period in milliseconds: 4200 puts the heartbeats at 4.2 s, 17.2
        // s, 30.2 s and so on.
        m_heartbeatTimer.expires_after(std::chrono::milliseconds(phase(m_random)));
        waitHeartbeat();
        restartEvents();
        readUntilClosed();
    }

    // Runs on the connection's own context, from start() for a new connection and from
    // Camera::restartEvents() when the rate changes.
    void restartEvents()
    {
        m_eventTimer.cancel();
        const double rate = g_rate.load();
        // Rate 0 must not reach the division below.
        if (rate <= 0 || !m_socket.is_open())
            return;
        // Rate 4 gives a period of 250 ms; with a phase of 0.3 the first message is due after 75
        // ms, the next ones at 325 ms and 575 ms.
        m_eventPeriod = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate));
        std::uniform_real_distribution<double> phase(0, 1);
        m_eventTimer.expires_after(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_eventPeriod * phase(m_random)));
        // A wait that had already expired when cancel() ran still arrives without an error. The
        // new generation makes it stop there, so two chains do not run on one timer.
        waitEvent(++m_eventGeneration);
    }

private:
    // The caller sets the expiry first; the handler then rearms the timer itself, which makes a
    // chain of single waits.
    void waitHeartbeat()
    {
        m_heartbeatTimer.async_wait(
            [self = shared_from_this()](const std::error_code& error)
            {
                if (error || !self->m_socket.is_open())
                    return;
                self->send(self->m_messages.heartbeat);
                // Counted from the previous expiry, not from now, so handler delays do not add up
                // and the phase is kept.
                self->m_heartbeatTimer.expires_at(self->m_heartbeatTimer.expiry() + kHeartbeatPeriod);
                self->waitHeartbeat();
            });
    }

    void waitEvent(std::uint64_t generation)
    {
        m_eventTimer.async_wait(
            [self = shared_from_this(), generation](const std::error_code& error)
            {
                if (error || !self->m_socket.is_open() || generation != self->m_eventGeneration)
                    return;
                self->send(self->m_messages.motion);
                self->m_eventTimer.expires_at(self->m_eventTimer.expiry() + self->m_eventPeriod);
                self->waitEvent(generation);
            });
    }

    // Heartbeats and md messages share this path. async_write may take several partial writes, so
    // a second one started meanwhile could mix its bytes into the first; m_writing allows one at a
    // time. A message dropped here is neither queued nor counted.
    void send(const std::shared_ptr<const std::string>& message)
    {
        if (m_writing)
            return; //< The peer does not keep up; a camera would drop it too.
        m_writing = true;
        // asio::buffer does not own the bytes; the captured message keeps them alive until the
        // write ends.
        asio::async_write(m_socket, asio::buffer(*message),
            [self = shared_from_this(), message](const std::error_code& error, std::size_t)
            {
                self->m_writing = false;
                if (!error)
                    g_sent.fetch_add(1, std::memory_order_relaxed);
            });
    }

    // A pending read is how the peer's closing is noticed; whatever arrives is thrown away.
    void readUntilClosed()
    {
        m_socket.async_read_some(asio::buffer(m_discard),
            [self = shared_from_this()](const std::error_code& error, std::size_t)
            {
                if (!error)
                    return self->readUntilClosed();
                // Reached once per connection, as no new read is started after an error.
                // Cancelling the timers below ends their waits, which releases the references they
                // hold.
                --g_connections;
                std::error_code ignored;
                self->m_socket.close(ignored);
                self->m_heartbeatTimer.cancel();
                self->m_eventTimer.cancel();
            });
    }

    tcp::socket m_socket;
    asio::steady_timer m_heartbeatTimer;
    asio::steady_timer m_eventTimer;
    const Messages& m_messages;
    std::mt19937 m_random;
    std::chrono::steady_clock::duration m_eventPeriod{};
    std::uint64_t m_eventGeneration = 0;
    bool m_writing = false;
    char m_discard[256];
};

// One request after the other on a kept-alive connection; every answer is 200.
class HttpSession: public std::enable_shared_from_this<HttpSession>
{
public:
    HttpSession(tcp::socket socket, std::uint16_t notificationPort):
        m_socket(std::move(socket)),
        m_notificationPort(notificationPort)
    {
    }

    void readRequest()
    {
        // May read past the blank line; size counts only up to its end. With 180 bytes read and a
        // head of 120, consume() leaves 60 for the next request.
        asio::async_read_until(m_socket, m_input, "\r\n\r\n",
            [self = shared_from_this()](const std::error_code& error, std::size_t size)
            {
                if (error)
                    return;
                std::string head(asio::buffers_begin(self->m_input.data()),
                    asio::buffers_begin(self->m_input.data()) + static_cast<std::ptrdiff_t>(size));
                self->m_input.consume(size);
                self->answer(head);
            });
    }

private:
    void answer(const std::string& head)
    {
        const std::string body = answerBody(head.substr(0, head.find("\r\n")));
        // A member, because the buffer must outlive this call until the write completes. The next
        // request is read only after that, so it is not overwritten in use.
        m_output = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
        asio::async_write(m_socket, asio::buffer(m_output),
            [self = shared_from_this()](const std::error_code& error, std::size_t)
            {
                if (!error)
                    self->readRequest();
            });
    }

    std::string answerBody(const std::string& requestLine) const
    {
        // The order matters: an update request that also names an eventprofile parameter gets the
        // acknowledgement, not the list.
        if (requestLine.find("action=update") != std::string::npos)
            return "#200\r\n";
        if (requestLine.find("Event.Notify.tcp.listenport") != std::string::npos)
            return "Event.Notify.tcp.listenport=" + std::to_string(m_notificationPort) + "\r\n";
        if (requestLine.find("eventprofile") != std::string::npos)
        {
            return "eventprofile.P1.name=Motion Hall\r\neventprofile.P1.description=Hall way\r\n"
                   "eventprofile.P1.enable=yes\r\neventprofile.P1.Notification.Tcp.enable=yes\r\n";
        }
        return "#404 not found group parameter\r\n";
    }

    tcp::socket m_socket;
    std::uint16_t m_notificationPort;
    asio::streambuf m_input;
    std::string m_output;
};

// The accept handlers capture a bare this, so a camera must stay in place while its context runs;
// main holds each by unique_ptr.
class Camera
{
public:
    // Both acceptors bind and listen here and throw on failure, which main catches. Port 0 lets
    // the system choose.
    Camera(asio::io_context& context, const Messages& messages, unsigned seed, std::uint16_t httpPort,
        std::uint16_t notifyPort):
        m_http(context, tcp::endpoint(asio::ip::address_v4::loopback(), httpPort)),
        m_notify(context, tcp::endpoint(asio::ip::address_v4::loopback(), notifyPort)),
        m_messages(messages),
        m_seed(seed)
    {
        acceptHttp();
        acceptNotify();
    }

    std::uint16_t httpPort() const { return m_http.local_endpoint().port(); }

    // Must run on this camera's context, which also fills m_connections. Entries of connections
    // that are gone are removed on the way.
    void restartEvents()
    {
        for (auto it = m_connections.begin(); it != m_connections.end();)
        {
            if (auto connection = it->lock())
            {
                connection->restartEvents();
                ++it;
            }
            else
            {
                it = m_connections.erase(it);
            }
        }
    }

private:
    void acceptHttp()
    {
        m_http.async_accept(
            [this](const std::error_code& error, tcp::socket socket)
            {
                if (error)
                    return;
                // The port is asked of the acceptor, since it may have been chosen by the system.
                std::make_shared<HttpSession>(std::move(socket), m_notify.local_endpoint().port())
                    ->readRequest();
                acceptHttp();
            });
    }

    void acceptNotify()
    {
        m_notify.async_accept(
            [this](const std::error_code& error, tcp::socket socket)
            {
                if (error)
                    return;
                // A new seed per connection, so that connections of one camera get different
                // phases.
                auto connection = std::make_shared<NotifyConnection>(std::move(socket), m_messages, ++m_seed);
                m_connections.push_back(connection);
                connection->start();
                acceptNotify();
            });
    }

    tcp::acceptor m_http;
    tcp::acceptor m_notify;
    const Messages& m_messages;
    unsigned m_seed;
    std::vector<std::weak_ptr<NotifyConnection>> m_connections;
};

} // namespace

int main(int argc, char** argv)
{
    int count = 0;
    int threadCount = 2;
    int basePort = 0;
    std::string camerasFile;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--cameras" && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (arg == "--cameras-file" && i + 1 < argc)
            camerasFile = argv[++i];
        else if (arg == "--base-port" && i + 1 < argc)
            basePort = std::atoi(argv[++i]);
        else if (arg == "--threads" && i + 1 < argc)
            threadCount = std::max(1, std::atoi(argv[++i]));
        else
            count = -1;
    }
    if (count <= 0 || camerasFile.empty())
    {
        std::fprintf(
            stderr, "usage: bench-farm --cameras N --cameras-file PATH [--threads N] [--base-port P]\n");
        return 2;
    }

    const Messages messages;
    // One context per thread, declared before the cameras because their sockets and timers refer
    // to it.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    contexts.reserve(static_cast<std::size_t>(threadCount));
    for (int t = 0; t < threadCount; ++t)
        contexts.push_back(std::make_unique<asio::io_context>(1));
    std::vector<std::unique_ptr<Camera>> cameras;
    try
    {
        for (int c = 0; c < count; ++c)
        {
            // With base port 20000, camera 3 gets 20006 and 20007; without a base both are 0.
            const auto port = [&](int offset) {
                return basePort > 0 ? static_cast<std::uint16_t>(basePort + 2 * c + offset)
                                    : std::uint16_t{0};
            };
            // Cameras are dealt out in turn: with 2 threads, camera 5 goes to context 1. The rate
            // command below relies on the same modulo.
            cameras.push_back(std::make_unique<Camera>(*contexts[static_cast<std::size_t>(c % threadCount)],
                messages, static_cast<unsigned>(c) * 7919U, port(0), port(1)));
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "bench-farm: %s (camera %zu; descriptors?)\n", e.what(), cameras.size());
        return 1;
    }

    const std::string passwordFile = camerasFile + ".password";
    std::ofstream(passwordFile) << "bench\n";
    {
        // The inner block closes the file, and so flushes it, before "ready" is printed.
        std::ofstream file(camerasFile);
        file << "[\n";
        for (std::size_t c = 0; c < cameras.size(); ++c)
        {
            char name[32];
            std::snprintf(name, sizeof name, "cam-%05zu", c);
            file << "  {\"url\": \"http://127.0.0.1:" << cameras[c]->httpPort() << "\", \"user\": \"admin\", "
                 << "\"passwordFile\": \"" << passwordFile << "\", \"vendor\": \"CAP\", \"name\": \"" << name
                 << "\", \"fault\": \"none\"}" << (c + 1 < cameras.size() ? "," : "") << "\n";
        }
        file << "]\n";
    }

    std::vector<std::thread> threads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& context: contexts)
    {
        // The guard keeps run() from returning should a context run out of work.
        work.push_back(asio::make_work_guard(*context));
        threads.emplace_back([&context] { context->run(); });
    }
    std::printf("ready\n");
    // Standard output to a pipe is buffered, so without the flush the controlling program would
    // wait for the line.
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line.rfind("rate ", 0) == 0)
        {
            // Stored before the posts, so each camera's handler reads the new rate. The "ok" means
            // that the restarts are queued, not that they have all run.
            g_rate = std::atof(line.c_str() + 5);
            for (std::size_t c = 0; c < cameras.size(); ++c)
            {
                Camera* camera = cameras[c].get();
                asio::post(*contexts[c % contexts.size()], [camera] { camera->restartEvents(); });
            }
            std::printf("ok\n");
        }
        else if (line == "count")
        {
            std::printf(
                "sent %llu %d\n", static_cast<unsigned long long>(g_sent.load()), g_connections.load());
        }
        std::fflush(stdout);
    }
    // The end of the input is the end of the farm: no orderly tear-down of thousands of sockets.
    std::_Exit(0);
}
