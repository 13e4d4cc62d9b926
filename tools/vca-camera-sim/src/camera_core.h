#pragma once

// The inside of one simulated camera: the state that the test thread and the I/O thread
// share (behind `mutex`), and the servers, timers and connections that only the camera's
// I/O thread touches. Every handler holds the core by a shared pointer, so it is alive
// whenever one of them runs, also after the camera object has gone.

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cgi.h"
#include "http_auth.h"
#include "vca_sim/simulated_camera.h"

namespace vca_sim::detail {

class HttpConnection;
class NotificationConnection;

// Counts the writes of one sending call over all connections, so the caller can wait for them.
struct WriteTicket
{
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
    bool queued = false;

    void add();
    void finish();
    void markQueued();
};

std::string endpointText(const asio::ip::tcp::socket& socket);

struct CameraCore: std::enable_shared_from_this<CameraCore>
{
    CameraCore(CameraConfig c, asio::io_context& context, std::thread::id contextThread);

    void log(const std::string& line);
    // Queues fn on the I/O thread.
    void post(std::function<void()> fn);
    // Runs fn on the I/O thread and waits for it (bounded); inline when already there. False
    // when it did not run within the bound.
    bool runOnIo(std::function<void()> fn);
    bool onIoThread() const { return std::this_thread::get_id() == ioThreadId; }

    std::string cameraAddress() const;
    std::string makeMessage(
        const std::string& type, int ruleNumber, const std::string& ruleName, const std::string& info) const;
    // What goes on the wire for `message` (a framed notification message): itself, or what the
    // stream fault puts in its place. I/O thread.
    std::string wireForm(const std::string& message);

    // I/O thread.
    bool startOnIo(std::string* error);
    void shutdownOnIo();
    void acceptHttp();
    void acceptNotify();
    void onHttpAccepted(asio::ip::tcp::socket socket);
    void onNotifyAccepted(asio::ip::tcp::socket socket);
    bool openNotifyAcceptor(std::string* error);
    // Stops accepting notification connections, holding the port so that no other server
    // takes it meanwhile: connections to it are refused.
    void closeNotifyAcceptor();
    // Accepts notification connections on a new port from now on, refusing on the old one as
    // closeNotifyAcceptor does. False with `error` set when no new port can be bound.
    bool moveNotifyAcceptor(std::string* error);
    // Sends to every connection unless stalled; the ticket (optional) counts the writes.
    void broadcast(const std::string& bytes, const std::shared_ptr<WriteTicket>& ticket);
    void scheduleHeartbeat(bool fromTick);
    void notifyClosed(const std::shared_ptr<NotificationConnection>& connection);
    void httpClosed(const std::shared_ptr<HttpConnection>& connection);
    // Sends to every connection and waits until written (bounded); any thread but the I/O one.
    // A message (not raw bytes) goes out in its wire form.
    void broadcastAndWait(const std::string& bytes, bool message);

    const CameraConfig config;
    asio::io_context& io;
    const std::thread::id ioThreadId;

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
    bool started = false; //< Under lifeMutex.
    std::atomic<std::uint16_t> httpPort{0};
    std::atomic<std::uint16_t> notifyPort{0};

    // The members below are used on the I/O thread only.
    std::unique_ptr<asio::ip::tcp::acceptor> httpAcceptor;
    std::unique_ptr<asio::ip::tcp::acceptor> notifyAcceptor;
    std::unique_ptr<asio::ip::tcp::acceptor> notifyPortHolder; //< Bound, not listening.
    std::unique_ptr<asio::steady_timer> heartbeatTimer;
    std::unique_ptr<asio::steady_timer> httpRetryTimer; //< Accepting again after an error.
    std::unique_ptr<asio::steady_timer> notifyRetryTimer;
    std::unique_ptr<detail::Authenticator> authenticator;
    std::set<std::shared_ptr<HttpConnection>> httpConnections;
    std::set<std::shared_ptr<NotificationConnection>> notifyConnections;
    bool stalled = false;
    bool accepting = true;
    std::minstd_rand garbageBytes;

private:
    using Acceptor = std::unique_ptr<asio::ip::tcp::acceptor>;
    void acceptOn(Acceptor CameraCore::*slot, std::unique_ptr<asio::steady_timer> CameraCore::*retry,
        void (CameraCore::*onAccepted)(asio::ip::tcp::socket));
};

} // namespace vca_sim::detail
