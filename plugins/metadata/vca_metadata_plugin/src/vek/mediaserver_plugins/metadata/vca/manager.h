#pragma once

// The camera manager: configures one camera, keeps its notification connection and turns
// its notification messages into event packets for the host.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QAuthenticator>

#include <vek/mediaserver_plugins/metadata/vca/manifest.h>
#include <vek/network/aio/timer.h>
#include <vek/network/socket_address.h>
#include <vek/network/tcp_socket.h>
#include <vek/sdk/metadata/plugin.h>
#include <vek/utils/elapsed_timer_thread_safe.h>
#include <vekpt/implements.h>

namespace vek::vca {
class LoginHistory;
} // namespace vek::vca

namespace vek::mediaserver_plugins::metadata::vca {

class Plugin;

// One watched event type and its stopwatch.
struct ElapsedEvent
{
    AnalyticsEventType eventType;
    vek::utils::ElapsedTimerThreadSafe timer;
};

class Manager: public vekpt::Implements<vekpt::Directly<vek::sdk::metadata::CameraManager>,
                   vekpt::Indirectly<vekpl::PluginInterface>>
{
public:
    // Copies what it needs of `info` and `manifest`; keeps `plugin` without a reference.
    Manager(Plugin* plugin, const vek::sdk::CameraInfo& info, const AnalyticsDriverManifest& manifest);
    ~Manager() override;

    vek::sdk::Error startFetchingMetadata(
        vek::sdk::metadata::MetadataHandler* handler, vekpl::VEK_GUID* typeList, int typeListSize) override;
    vek::sdk::Error stopFetchingMetadata() override;
    const char* capabilitiesManifest(vek::sdk::Error* error) override;
    void freeManifest(const char* data) override;

    // The camera's host:port, carried by every line the manager writes (log.h).
    std::string_view vcaLogContext() const { return m_logContext; }

private:
    // Connection (every one on the I/O thread, but reconnectSocket, which may be called anywhere).
    void reconnectSocket();
    void setUpSocket();
    void onConnect(int errorCode);
    void startReading();

    // Framing.
    void onReceive(int errorCode, unsigned int bytesRead);
    void treatMessage(int messageSize);

    // Events (I/O thread).
    void sendEventStartedPacket(const AnalyticsEventType& eventType) const;
    void sendEventStoppedPacket(const AnalyticsEventType& eventType) const;
    void sendEventPacket(const AnalyticsEventType& eventType, bool active) const;
    void onTimer();
    std::chrono::milliseconds timeTillCheck() const;
    bool isTimerNeeded() const;

    // Host thread: makes the start's pending changes live; on the I/O thread (waiting for it)
    // while a connection runs there, else at once.
    void commitStartChange();
    void applyStartChange();
    // I/O thread: the stop handshake's tear-down.
    void tearDownConnection();

    QUrl m_cameraUrl;
    std::string m_logContext;
    QAuthenticator m_credentials;
    // Shared with every controller the manager makes: once the camera asked for Digest, no
    // Basic login request is answered for the manager's life.
    std::shared_ptr<vek::vca::LoginHistory> m_loginHistory;
    Plugin* m_plugin = nullptr;
    QByteArray m_deviceManifest;
    std::list<ElapsedEvent> m_eventList;
    QByteArray m_receiveBuffer;
    vek::sdk::metadata::MetadataHandler* m_handler = nullptr;
    std::unique_ptr<vek::network::TCPSocket> m_socket;
    vek::network::aio::Timer m_checkTimer;
    vek::network::aio::Timer m_reconnectionTimer;
    vek::network::SocketAddress m_notificationAddress;

    // Set by a successful start before it hands over to the I/O thread, cleared by the stop
    // once the tear-down has run: a stop decides by it, so that it also catches a start whose
    // socket set-up is still pending. Host threads only.
    std::atomic<bool> m_connectionRequested{false};

    // What a start changes, written on the host thread and moved into the fields above by
    // applyStartChange, which orders it with the I/O thread.
    vek::sdk::metadata::MetadataHandler* m_pendingHandler = nullptr;
    std::list<ElapsedEvent> m_pendingEvents;
    std::optional<vek::network::SocketAddress> m_pendingAddress;
    QByteArray m_demandedEventNames; //< Internal names of the event list, for the start's log.
};

} // namespace vek::mediaserver_plugins::metadata::vca
