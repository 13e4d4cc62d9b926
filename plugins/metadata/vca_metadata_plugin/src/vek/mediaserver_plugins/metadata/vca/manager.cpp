#include <vek/mediaserver_plugins/metadata/vca/manager.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstring>

#include <vek/mediaserver_plugins/metadata/vca/event_packet.h>
#include <vek/mediaserver_plugins/metadata/vca/log.h>
#include <vek/mediaserver_plugins/metadata/vca/log_phrases.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>
#include <vek/mediaserver_plugins/metadata/vca/worker_pool.h>
#include <vek/mediaserver_plugins/utils/uuid.h>
#include <vek/sdk/metadata/common_event.h>
#include <vek/utils/promise.h>
#include <vek/vca/camera_setup.h>

namespace vek::mediaserver_plugins::metadata::vca {

// Tools match the manager's statements right after this file's print prefix.
static_assert(log_phrases::kManagerSource.substr(0, log_phrases::kManagerSource.size() - 2)
        == log_phrases::sourceFileName(__FILE__),
    "log_phrases::kManagerSource must name this file");

namespace {

constexpr std::chrono::seconds kReconnectionDelay{30};
constexpr unsigned int kSocketTimeoutMs = 15000;
constexpr int kAddressFamilyIpv4 = 2;
constexpr std::chrono::milliseconds kEventHoldTime{3000};
constexpr const char* kNotSent = " not sent: the server gave no metadata handler";

// A text field of the camera description; fixed-size, so not trusted to be terminated.
QString textField(const char (&field)[vek::sdk::CameraInfo::kTextFieldMaxLength])
{
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, sizeof(field))));
}

// The text of the exception being handled, for the log.
std::string currentExceptionText()
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

bool isStateDependent(const AnalyticsEventType& eventType)
{
    return eventType.flags.testFlag(vek::api::Analytics::stateDependent);
}

// The lines of a camera's set-up steps: a failed step's line, then its cause. Usable on any
// thread, also after the manager has gone.
class SetupLog
{
public:
    explicit SetupLog(vek::vca::CameraAddress address):
        m_address(std::move(address))
    {
    }

    // The camera's host:port, carried by every line (log.h).
    std::string_view vcaLogContext() const { return m_address.logContext(); }

    void operator()(const vek::vca::SetupStepResult& result) const
    {
        using vek::vca::SetupStep;
        if (result.ok)
            return;
        switch (result.step)
        {
            case SetupStep::readRules: VCA_LOG("Failed to get VCA-camera analytic rules."); break;
            case SetupStep::switchNotification:
                VCA_LOG("Failed to switch on tcp server notification for rule ", result.rule, ".");
                break;
            case SetupStep::requireEnabledRule: VCA_LOG("No enabled rules."); break;
            case SetupStep::setHeartbeat: VCA_LOG("Failed to set VCA-camera heartbeat"); break;
            case SetupStep::readNotificationPort:
                VCA_LOG("Failed to get VCA-camera tcp notification server port.");
                break;
        }
        VCA_LOG(vek::vca::setupFailureCause(result, m_address));
    }

private:
    vek::vca::CameraAddress m_address;
};

// The address of the camera's notification server.
vek::network::SocketAddress notificationServer(const vek::vca::CameraAddress& address, std::uint16_t port)
{
    // One pass over the template: nothing in the host text is read as a placeholder.
    return vek::network::SocketAddress(
        QString("%1:%2").arg(address.notificationHost(), QString::number(static_cast<unsigned int>(port))));
}

} // namespace

ElapsedEvent::ElapsedEvent(const AnalyticsEventType& type):
    eventType(type),
    internalNameUtf8(type.internalName.toUtf8()),
    internalNameText(internalNameUtf8.toStdString()),
    captionText(type.eventName.value.toUtf8().toStdString())
{
}

Manager::Manager(const vek::sdk::CameraInfo& info, const AnalyticsDriverManifest& manifest,
    std::shared_ptr<WorkerPool> workerPool, const QByteArray& deviceManifest,
    const std::shared_ptr<HoldQueues>& holdQueues):
    m_eventTypes(manifest.outputEventTypes)
{
    m_notificationAddress = vek::network::SocketAddress(vek::network::HostAddress::anyHost, 0);
    m_reconnectionTimer.bindToAioThread(m_checkTimer.getAioThread());
    m_cameraUrl = QUrl(textField(info.url));
    m_address = vek::vca::CameraAddress(m_cameraUrl);
    m_credentials.setUser(textField(info.login));
    m_credentials.setPassword(textField(info.password));
    m_deviceManifest = deviceManifest;
    m_holdQueue = holdQueues->forThread(m_checkTimer.getAioThread());
    m_receiveBuffer.reserve(kReceiveBufferCapacity);
    m_workerPool = std::move(workerPool);
    m_reconfiguration = std::make_shared<Reconfiguration>();
    // Called by the controllers of the manager's start and manifest calls, and of a worker that
    // configures the camera again, which may still run after the manager has gone.
    m_loginHistory = std::make_shared<vek::vca::LoginHistory>(
        [context = m_address.logContext()]
        {
            if (vek::utils::log::maxLevel() >= kLogLevel)
            {
                logLine(context, __FILE__,
                    "Refused to send the password to a Basic login request: this camera asked for a Digest "
                    "login before. Check that no other device answers on the camera's address, and the "
                    "camera's login settings.");
            }
        });
    VCA_LOG(log_phrases::kManagerCreated);
}

Manager::~Manager()
{
    stopFetchingMetadata();
    VCA_LOG(log_phrases::kManagerDestroyed);
}

vek::sdk::Error Manager::startFetchingMetadata(
    vek::sdk::metadata::MetadataHandler* handler, vekpl::VEK_GUID* typeList, int typeListSize)
{
    // The handler, and the event types registered before a failure, stay even when it fails.
    StartChange change;
    change.handler = handler;
    const bool configured = configureCamera(typeList, typeListSize, &change);
    commitStart(std::move(change));
    return configured ? vek::sdk::Error::noError : vek::sdk::Error::networkError;
}

bool Manager::configureCamera(vekpl::VEK_GUID* typeList, int typeListSize, StartChange* change)
{
    vek::vca::CameraSetup setup(m_address, m_credentials.user(), m_credentials.password(), m_loginHistory);
    setup.setListener(SetupLog(m_address));
    if (!setup.configure())
        return false;

    // A null list counts as empty rather than crashing the host.
    for (int i = 0; typeList && i < typeListSize; ++i)
    {
        const RoUuid id = vek::mediaserver_plugins::utils::fromPluginGuidToRoUuid(typeList[i]);
        if (const AnalyticsEventType* eventType = findEventType(m_eventTypes, id))
        {
            change->events.emplace_back(*eventType);
            change->events.back().hold.owner = this;
            m_eventListNames += eventType->internalName.toUtf8() + ' ';
        }
        else
        {
            VCA_LOG("Unknown event type. TypeId = ", id.toStdString());
        }
    }
    VCA_LOG("Server demanded to start fetching event(s): ", m_eventListNames);

    if (!setup.readNotificationPort())
        return false;
    change->address = notificationServer(m_address, setup.notificationPort());
    return true;
}

std::uint64_t Manager::nextEpoch()
{
    std::lock_guard lock(m_reconfiguration->mutex);
    return ++m_reconfiguration->epoch;
}

void Manager::commitStart(StartChange change)
{
    const bool connect = change.address.has_value();
    const bool connectionRan = m_connectionRequested;
    // A stop that comes after this point wins over the start's socket set-up (setUpLater).
    const std::uint64_t epoch = connect ? nextEpoch() : 0;
    if (connect)
        m_connectionRequested = true;
    auto setUpLater = [this, epoch]
    {
        bool current = false;
        {
            std::lock_guard lock(m_reconfiguration->mutex);
            current = m_reconfiguration->epoch == epoch;
        }
        if (current)
            setUpSocket();
    };
    auto applyFields = [this, change = std::move(change)]() mutable
    {
        m_handler = change.handler;
        unlinkHolds();
        m_eventList.insert(m_eventList.end(), std::make_move_iterator(change.events.begin()),
            std::make_move_iterator(change.events.end()));
        relinkHolds();
        if (change.address)
            m_notificationAddress = *change.address;
    };

    // Without a connection nothing of the manager runs on the I/O thread; and on that thread
    // (a start from inside the host's handler) nothing else does meanwhile. There the new
    // socket comes once the running handler has returned.
    const bool onIoThread = m_reconnectionTimer.isInSelfAioThread();
    if ((!connectionRan && !connect) || onIoThread)
    {
        applyFields();
        // A stop from another thread may be queued already, ahead of this set-up: its
        // tear-down then moves the epoch on, and the set-up does nothing.
        if (connect)
            m_reconnectionTimer.pleaseStop(std::move(setUpLater));
        return;
    }

    vek::utils::promise<void> applied;
    vek::utils::future<void> done = applied.get_future();
    auto handOver = [connect, applyFields = std::move(applyFields), setUpLater = std::move(setUpLater),
                        applied = std::move(applied)]() mutable
    {
        applyFields();
        if (connect)
            setUpLater();
        applied.set_value();
    };
    // A connect goes behind a pending reconnection delay, which it cancels, and behind the
    // set-up of an earlier start; a failed start leaves the connection as it is.
    if (connect)
        m_reconnectionTimer.pleaseStop(std::move(handOver));
    else
        m_checkTimer.post(std::move(handOver));
    // While a connection ran, its old handler and event list may be in use until the change
    // has taken effect; a first start need not wait for its socket.
    if (connectionRan)
        done.wait();
}

vek::sdk::Error Manager::stopFetchingMetadata()
{
    // From here on no worker's result reaches the manager, nor the set-up of an earlier start.
    nextEpoch();
    if (!m_connectionRequested)
        return vek::sdk::Error::noError;

    vek::utils::promise<void> stopped;
    vek::utils::future<void> done = stopped.get_future();
    // Behind the start's pending set-up, if any: this runs after it and destroys what it made.
    m_reconnectionTimer.pleaseStop(
        [this, stopped = std::move(stopped)]() mutable
        {
            tearDownConnection();
            stopped.set_value();
        });
    done.wait();
    return vek::sdk::Error::noError;
}

void Manager::tearDownConnection()
{
    // Whatever was queued before this on the thread has run; what a start or a worker queues
    // later, from an earlier epoch, does nothing.
    nextEpoch();
    m_checkTimer.pleaseStopSync(true);
    unlinkHolds();
    m_socket.reset();
    m_eventList.clear();
    m_reconfigureBeforeConnect = false;
    m_eventListNames.clear();
    m_connectionRequested = false;
}

void Manager::unlinkHolds()
{
    for (ElapsedEvent& entry: m_eventList)
        m_holdQueue->remove(&entry.hold);
}

void Manager::relinkHolds()
{
    for (ElapsedEvent& entry: m_eventList)
    {
        if (entry.timer.isStarted())
            m_holdQueue->restart(&entry.hold, entry.hold.due);
    }
}

const char* Manager::capabilitiesManifest(vek::sdk::Error* /*error*/)
{
    vek::vca::CameraSetup setup(m_address, m_credentials.user(), m_credentials.password(), m_loginHistory);
    if (!setup.readRulesState())
        VCA_LOG(log_phrases::kRulesStateUnread);
    return setup.hasEnabledRule() ? m_deviceManifest.constData() : "";
}

void Manager::freeManifest(const char* /*data*/)
{
}

// --- Connection

void Manager::setUpSocket()
{
    m_connectionRequested = true;
    m_reconfigureBeforeConnect = false;
    try
    {
        m_socket.reset();
        m_socket = std::make_unique<vek::network::TCPSocket>(kAddressFamilyIpv4);
        m_socket->setNonBlockingMode(true);
        m_socket->bindToAioThread(m_reconnectionTimer.getAioThread());
        m_socket->setRecvTimeout(kSocketTimeoutMs);
        m_socket->setSendTimeout(kSocketTimeoutMs);
        m_socket->connectAsync(m_notificationAddress, [this](int errorCode) { onConnect(errorCode); });
    }
    catch (...)
    {
        dropConnection(log_phrases::kSetUpFailed, "");
    }
}

void Manager::dropConnection(const char* failure, const char* advice)
{
    VCA_LOG(failure, " (", currentExceptionText(), "). ", advice, log_phrases::kConnectionDropped, " ",
        static_cast<long long>(kReconnectionDelay.count()), " seconds.");
    m_socket.reset();
    waitToReconnect();
}

void Manager::waitToReconnect()
{
    // At the end of the delay the new socket is set up right in the timer's handler: a stop
    // queued meanwhile comes after it, or cancels the delay before it ends, and either way
    // leaves nothing behind.
    m_reconnectionTimer.start(kReconnectionDelay, [this]() { onReconnectionDelayEnd(); });
}

void Manager::onReconnectionDelayEnd()
{
    if (m_reconfigureBeforeConnect)
        startReconfiguration();
    else
        setUpSocket();
}

void Manager::startReconfiguration()
{
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(m_reconfiguration->mutex);
        epoch = m_reconfiguration->epoch;
    }
    // The worker holds copies of all it needs; the manager it reaches only under the lock and
    // while the epoch is unchanged, which a stop moves on before the manager can go.
    auto job = [this, epoch, control = m_reconfiguration, address = m_address, user = m_credentials.user(),
                   password = m_credentials.password(), loginHistory = m_loginHistory]() mutable
    {
        const auto wanted = [&control, epoch]
        {
            std::lock_guard lock(control->mutex);
            return control->epoch == epoch;
        };
        if (!wanted())
            return;
        vek::vca::CameraSetup setup(address, user, password, std::move(loginHistory));
        // No line about a camera whose manager has lost interest in it.
        setup.setListener(
            [log = SetupLog(address), &wanted](const vek::vca::SetupStepResult& result)
            {
                if (wanted())
                    log(result);
            });
        setup.setKeepGoing(wanted);
        std::optional<vek::network::SocketAddress> server;
        if (setup.run())
            server = notificationServer(address, setup.notificationPort());
        std::lock_guard lock(control->mutex);
        if (control->epoch == epoch)
        {
            m_reconnectionTimer.pleaseStop(
                [this, server = std::move(server)]() mutable { onReconfigured(std::move(server)); });
        }
    };
    try
    {
        m_workerPool->post(std::move(job));
    }
    catch (...)
    {
        VCA_LOG("Failed to configure the camera again (", currentExceptionText(),
            "). Next attempt in 30 seconds.");
        waitToReconnect();
    }
}

void Manager::onReconfigured(std::optional<vek::network::SocketAddress> address)
{
    if (address)
    {
        m_notificationAddress = *address;
        setUpSocket();
        return;
    }
    // The failing step has said why; the camera is configured again after the delay.
    VCA_LOG("Failed to configure the camera again. Next attempt in", " ",
        static_cast<long long>(kReconnectionDelay.count()), " seconds.");
    waitToReconnect();
}

void Manager::onConnect(int errorCode)
{
    if (errorCode != 0)
    {
        VCA_LOG(log_phrases::kConnectFailed, " ", static_cast<long long>(kReconnectionDelay.count()),
            " seconds.");
        // The camera answers, but not on this port: its notification server is off or moved.
        if (errorCode == ECONNREFUSED)
        {
            VCA_LOG(log_phrases::kCause,
                "the camera refused the connection to its notification port, as one whose notification "
                "settings were reset or moved does: configuring it again.");
            m_reconfigureBeforeConnect = true;
        }
        waitToReconnect();
        return;
    }
    VCA_LOG(log_phrases::kConnected);
    m_establishedAt = std::chrono::steady_clock::now();
    m_heardFromCamera = false;
    removeFront(&m_receiveBuffer, m_receiveBuffer.size());
    try
    {
        startReading();
    }
    catch (...)
    {
        dropConnection(log_phrases::kReadFailed, "");
    }
}

void Manager::startReading()
{
    m_socket->readSomeAsync(&m_receiveBuffer,
        [this](int errorCode, std::size_t bytesRead)
        { onReceive(errorCode, static_cast<unsigned int>(bytesRead)); });
}

// --- Framing

void Manager::onReceive(int errorCode, unsigned int bytesRead)
{
    if (errorCode != 0 || bytesRead == 0)
    {
        VCA_LOG(log_phrases::kReceiveFailed, " ", static_cast<long long>(kReconnectionDelay.count()),
            " seconds.");
        // A camera that keeps its settings sends its heartbeat well within the receive time-out.
        const bool silent = !m_heardFromCamera
            && std::chrono::steady_clock::now() - m_establishedAt
                >= std::chrono::milliseconds(kSocketTimeoutMs);
        if (silent)
        {
            VCA_LOG(log_phrases::kCause, "the camera accepted the connection but sent nothing for ",
                kSocketTimeoutMs / 1000, " s, not even its heartbeat: configuring it again.");
            m_reconfigureBeforeConnect = true;
        }
        waitToReconnect();
        return;
    }
    m_heardFromCamera = true;

    // A pass that throws (memory running out; the host's handler is contained to its packet)
    // leaves the buffer and the stream in no known state: the connection counts as broken.
    // Events that already run keep their place in the hold queue and stop on time.
    // The pass's packets carry the time of its first packet: a pass of heartbeats reads no clock.
    m_passTimestampUsec = 0;
    try
    {
        walkReceiveBuffer(
            &m_receiveBuffer, [this](char* message, int messageSize) { treatMessage(message, messageSize); },
            vcaLogContext());
    }
    catch (...)
    {
        // The events whose started packets went out still run.
        restartPendingEvents();
        dropConnection(log_phrases::kReceivePassFailed, "");
        return;
    }
    restartPendingEvents();
    try
    {
        startReading();
    }
    catch (...)
    {
        dropConnection(log_phrases::kReceivePassFailed, "");
    }
}

void Manager::restartPendingEvents() noexcept
{
    if (!std::exchange(m_restartsPending, false))
        return;
    const auto now = std::chrono::steady_clock::now();
    for (ElapsedEvent& entry: m_eventList)
    {
        if (!std::exchange(entry.restartPending, false))
            continue;
        entry.timer.start(now);
        m_holdQueue->restart(&entry.hold, now + kEventHoldTime);
    }
}

void Manager::treatMessage(char* message, int messageSize)
{
    // Of the fields only the type is used: read in place, valid until the message is dropped.
    const std::string_view type = readNotificationType(message, messageSize);
    VCA_LOG(log_phrases::kMessageReceived, type);

    const auto entry = std::find_if(m_eventList.begin(), m_eventList.end(),
        [type](const ElapsedEvent& e) { return e.internalNameText == type; });
    if (entry == m_eventList.end())
    {
        if (type != "heartbeat")
            VCA_LOG("Packed with undefined event type received. Uuid = ", type);
        return;
    }
    const auto index = static_cast<std::size_t>(entry - m_eventList.begin());
    sendEventStartedPacket(index);
    // Found again by its index: the host's handler may have moved the list.
    ElapsedEvent& started = m_eventList[index];
    if (isStateDependent(started.eventType))
    {
        started.restartPending = true;
        m_restartsPending = true;
    }
}

// --- Events

void Manager::sendEventStartedPacket(std::size_t index) const
{
    const bool sent = sendEventPacket(index, /*active*/ true);
    const ElapsedEvent& entry = m_eventList[index];
    const char* const kind = isStateDependent(entry.eventType) ? "Event [start] " : "Event [pulse] ";
    VCA_LOG(kind, entry.internalNameUtf8, sent ? " sent to server" : kNotSent);
}

void Manager::sendEventStoppedPacket(std::size_t index) const
{
    const bool sent = sendEventPacket(index, /*active*/ false);
    VCA_LOG("Event [stop] ", m_eventList[index].internalNameUtf8, sent ? " sent to server" : kNotSent);
}

bool Manager::sendEventPacket(std::size_t index, bool active) const
{
    // A host that started without a handler gets nothing rather than a crash.
    if (!m_handler)
        return false;

    const ElapsedEvent& entry = m_eventList[index];
    // One allocation: the event is inside the packet.
    auto* packet = new EventPacket();
    vek::sdk::metadata::CommonEvent& event = packet->event();
    event.setEventTypeId(
        vek::mediaserver_plugins::utils::fromRoUuidToPluginGuid(entry.eventType.eventTypeId));
    event.setCaption(entry.captionText);
    event.setIsActive(active);
    event.setConfidence(1.0F);
    event.setDescription(entry.internalNameText);
    if (m_passTimestampUsec == 0)
    {
        m_passTimestampUsec = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    }
    packet->setTimestampUsec(m_passTimestampUsec);
    packet->setDurationUsec(-1);
    // The packet is the handler's from the call on, whatever it does with it: a throw is that
    // packet's failure, and the event and the connection go on as if the handler had returned.
    try
    {
        m_handler->handleMetadata(vek::sdk::Error::noError, packet);
    }
    catch (...)
    {
        // Found again by its index: the handler may have moved the list before it threw.
        const ElapsedEvent& failed = m_eventList[index];
        const char* const kind = !active         ? "[stop] "
            : isStateDependent(failed.eventType) ? "[start] "
                                                 : "[pulse] ";
        VCA_LOG("The server's metadata handler failed on event ", kind, failed.internalNameUtf8, " (",
            currentExceptionText(), "): check the server's metadata handler.");
    }
    return true;
}

void Manager::stopDueEvents()
{
    // The stopped packets of one check carry the time of its first one.
    m_passTimestampUsec = 0;
    // By index and size afresh: a start from inside the host's handler may append entries.
    for (std::size_t i = 0; i < m_eventList.size(); ++i)
    {
        ElapsedEvent& entry = m_eventList[i];
        if (!entry.timer.hasExpiredSinceStart(kEventHoldTime))
            continue;
        entry.timer.stop();
        m_holdQueue->remove(&entry.hold);
        // A packet that cannot be made (memory running out) must not keep the other events
        // running for ever.
        try
        {
            sendEventStoppedPacket(i);
        }
        catch (...)
        {
            VCA_LOG("Failed to send event [stop] ", m_eventList[i].internalNameUtf8, " to server (",
                currentExceptionText(), ").");
        }
    }
}

} // namespace vek::mediaserver_plugins::metadata::vca
