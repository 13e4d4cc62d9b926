#pragma once

// The camera manager: configures one camera, keeps its notification connection and turns
// its notification messages into event packets for the host.
//
// Threads, and who wakes whom:
//
//   host thread                             the manager's I/O thread (shared with other cameras)
//   -----------                             ----------------------------------------------------
//   startFetchingMetadata
//     CGI exchanges, blocking
//     commitStart --pleaseStop(reconnect)--> handler, event list, address take effect
//     (waits only while a connection ran)    setUpSocket -> connect -> onConnect -> read
//                                              ^                                    |
//                                              |                                onReceive -> treatMessage
//                                              +-- reconnection timer, 30 s <-- failure     -> host's handler
//                                                                                           -> hold queue
//                                            hold queue (one per I/O thread) -> stopDueEvents -> host's
//                                                                                  handler (stopped packets)
//   stopFetchingMetadata
//     ----------pleaseStop(reconnect)------> tearDownConnection: holds, socket, event list
//     waits <--------------promise---------
//   last releaseRef: the stop, then the timers wait for the tail of their own handlers only
//
//   worker pool (the plugin's, shared)      a camera that accepted and then sent nothing, or
//   ----------------------------------      refused: at the end of the delay, instead of a socket
//   CameraSetup: the CGI exchanges    <---- startReconfiguration
//     --pleaseStop(reconnect)-------------> onReconfigured -> setUpSocket, or the delay again
//
// Every step on the I/O thread is a handler of the manager's socket or of one of its two
// timers, all bound to that one thread; the host thread hands work over only through the
// reconnection timer and waits on a one-shot promise. A worker's CGI exchanges use copies of
// what they need and reach the manager only by queueing their result while the manager still
// wants it (Reconfiguration::epoch); so a stop waits for no worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QAuthenticator>

#include <vek/mediaserver_plugins/metadata/vca/hold_queue.h>
#include <vek/mediaserver_plugins/metadata/vca/manifest.h>
#include <vek/network/aio/timer.h>
#include <vek/network/socket_address.h>
#include <vek/network/tcp_socket.h>
#include <vek/sdk/metadata/plugin.h>
#include <vek/utils/elapsed_timer_thread_safe.h>
#include <vek/vca/camera_setup.h>
#include <vekpt/implements.h>

namespace vek::mediaserver_plugins::metadata::vca {

class WorkerPool;

// One watched event type and its stopwatch.
struct ElapsedEvent
{
    explicit ElapsedEvent(const AnalyticsEventType& type);

    AnalyticsEventType eventType;
    vek::utils::ElapsedTimerThreadSafe timer;
    // The UTF-8 of the type's texts, made once: every message is compared with the internal
    // name, and every packet carries both texts.
    QByteArray internalNameUtf8;
    std::string internalNameText;
    std::string captionText;
    // The running event's place among the running events of the I/O thread.
    HoldEntry hold;
    // Started by a message of the current receive pass: its stopwatch restarts at the pass's end.
    bool restartPending = false;
};

class Manager: public vekpt::Implements<vekpt::Directly<vek::sdk::metadata::CameraManager>,
                   vekpt::Indirectly<vekpl::PluginInterface>>,
               private HoldOwner
{
public:
    // Copies what it needs of `info` and `manifest`.
    // `workerPool` runs the re-configurations of a camera that came back reset; `deviceManifest`
    // is the plugin's, made once; `holdQueues` gives the manager its I/O thread's hold queue.
    Manager(const vek::sdk::CameraInfo& info, const AnalyticsDriverManifest& manifest,
        std::shared_ptr<WorkerPool> workerPool, const QByteArray& deviceManifest,
        const std::shared_ptr<HoldQueues>& holdQueues);
    ~Manager() override;

    vek::sdk::Error startFetchingMetadata(
        vek::sdk::metadata::MetadataHandler* handler, vekpl::VEK_GUID* typeList, int typeListSize) override;
    vek::sdk::Error stopFetchingMetadata() override;
    const char* capabilitiesManifest(vek::sdk::Error* error) override;
    void freeManifest(const char* data) override;

    // The camera's host:port, carried by every line the manager writes (log.h).
    std::string_view vcaLogContext() const { return m_address.logContext(); }

private:
    // What a start changes: made on the host thread, taken over by the I/O thread in one step.
    struct StartChange
    {
        vek::sdk::metadata::MetadataHandler* handler = nullptr;
        std::vector<ElapsedEvent> events;
        std::optional<vek::network::SocketAddress> address; //< Set when the start succeeded.
    };

    // Shared by the manager and the worker that configures its camera again.
    struct Reconfiguration
    {
        std::mutex mutex;
        // Moved on by every start and stop: a worker's result of an earlier epoch is dropped.
        std::uint64_t epoch = 0;
    };

    // Host thread: the camera's configuration; false at the first failing step.
    bool configureCamera(vekpl::VEK_GUID* typeList, int typeListSize, StartChange* change);
    // Any thread: no worker's result queued from now on reaches the manager. The new epoch.
    std::uint64_t nextEpoch();
    // Host thread: makes the change live, and connects when it holds an address; the one
    // hand-over of a start. Waits for it only while a connection runs.
    void commitStart(StartChange change);
    // I/O thread: the stop handshake's tear-down.
    void tearDownConnection();

    // Connection (I/O thread).
    void setUpSocket();
    void onConnect(int errorCode);
    void startReading();
    // A new socket 30 s from now, or first the camera's configuration when it is due.
    void waitToReconnect();
    void onReconnectionDelayEnd();
    // I/O thread: the camera's CGI set-up on the worker pool; its result comes back to
    // onReconfigured through the reconnection timer, unless a start or stop came meanwhile.
    void startReconfiguration();
    void onReconfigured(std::optional<vek::network::SocketAddress> address);
    // Inside a catch: the connection counts as broken; logged with the exception's text.
    void dropConnection(const char* failure, const char* advice);

    // Framing.
    void onReceive(int errorCode, unsigned int bytesRead);
    void treatMessage(char* message, int messageSize);

    // Events (I/O thread). An entry is named by its index: the host's handler may start
    // fetching again from inside the call, which appends to the event list and may move it.
    void sendEventStartedPacket(std::size_t index) const;
    void sendEventStoppedPacket(std::size_t index) const;
    // False when there is no handler to send to.
    bool sendEventPacket(std::size_t index, bool active) const;
    // The hold queue's handler: stops the due events, in the order of the event list.
    void stopDueEvents() override;
    // Takes the event list's entries out of the hold queue and puts the running ones back;
    // around a change that may move the list.
    void unlinkHolds();
    void relinkHolds();
    // After a receive pass: restarts the events its messages started, from one clock reading
    // taken once their started packets are out, so that none stops sooner than the hold time
    // after its started packet.
    void restartPendingEvents() noexcept;

    QUrl m_cameraUrl;
    vek::vca::CameraAddress m_address; //< Read from m_cameraUrl once.
    QAuthenticator m_credentials;
    // Shared with every controller the manager makes: once the camera asked for Digest, no
    // Basic login request is answered for the manager's life.
    std::shared_ptr<vek::vca::LoginHistory> m_loginHistory;
    // The driver manifest's event types, which a start looks the demanded identifiers up in
    // (the first of equal identifiers wins).
    const QList<AnalyticsEventType> m_eventTypes;
    QByteArray m_deviceManifest; //< The plugin's, shared.
    std::vector<ElapsedEvent> m_eventList;
    QByteArray m_receiveBuffer;
    vek::sdk::metadata::MetadataHandler* m_handler = nullptr;
    std::unique_ptr<vek::network::TCPSocket> m_socket;
    vek::network::aio::Timer m_checkTimer;
    // The running events of the I/O thread, shared with its other managers.
    std::shared_ptr<HoldQueue> m_holdQueue;
    // The wall clock as read at the first packet of a receive pass or of a hold check, for all
    // of its packets; 0 until then.
    mutable std::int64_t m_passTimestampUsec = 0;
    bool m_restartsPending = false; //< Some entry's restartPending is set.
    vek::network::aio::Timer m_reconnectionTimer;
    vek::network::SocketAddress m_notificationAddress;

    std::shared_ptr<WorkerPool> m_workerPool;
    std::shared_ptr<Reconfiguration> m_reconfiguration;
    // I/O thread only. The camera is configured again before the next connection attempt.
    bool m_reconfigureBeforeConnect = false;
    // I/O thread only: the current connection was established then, and has brought bytes.
    std::chrono::steady_clock::time_point m_establishedAt;
    bool m_heardFromCamera = false;

    // Set by a successful start before it hands over to the I/O thread and by every socket
    // set-up, cleared by the stop's tear-down on the I/O thread: a stop decides by it, so that
    // it also catches a start whose socket set-up is still pending.
    std::atomic<bool> m_connectionRequested{false};
    // The internal names of the event list's entries, for the start's log: the event list
    // changes only by starts and stops, so the starts keep this copy; the stop's tear-down
    // clears it.
    QByteArray m_eventListNames;
};

} // namespace vek::mediaserver_plugins::metadata::vca
