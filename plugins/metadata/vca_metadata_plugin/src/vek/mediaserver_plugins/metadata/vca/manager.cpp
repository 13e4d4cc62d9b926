#include <vek/mediaserver_plugins/metadata/vca/manager.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <cstring>

#include <vek/mediaserver_plugins/metadata/vca/event_packet.h>
#include <vek/mediaserver_plugins/metadata/vca/log.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>
#include <vek/mediaserver_plugins/metadata/vca/plugin.h>
#include <vek/mediaserver_plugins/utils/uuid.h>
#include <vek/sdk/metadata/common_event.h>
#include <vek/utils/promise.h>
#include <vek/vca/camera_setup.h>

namespace vek::mediaserver_plugins::metadata::vca {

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

} // namespace

ElapsedEvent::ElapsedEvent(const AnalyticsEventType& type):
    eventType(type),
    internalNameUtf8(type.internalName.toUtf8()),
    internalNameText(internalNameUtf8.toStdString()),
    captionText(type.eventName.value.toUtf8().toStdString())
{
}

Manager::Manager(
    Plugin* plugin, const vek::sdk::CameraInfo& info, const AnalyticsDriverManifest& /*manifest*/)
{
    m_notificationAddress = vek::network::SocketAddress(vek::network::HostAddress::anyHost, 0);
    m_reconnectionTimer.bindToAioThread(m_checkTimer.getAioThread());
    m_cameraUrl = QUrl(textField(info.url));
    m_address = vek::vca::CameraAddress(m_cameraUrl);
    m_credentials.setUser(textField(info.login));
    m_credentials.setPassword(textField(info.password));
    m_plugin = plugin;
    m_deviceManifest = plugin->deviceManifest();
    m_holdQueue = plugin->holdQueueFor(m_checkTimer.getAioThread());
    m_receiveBuffer.reserve(kReceiveBufferCapacity);
    // Called only by the controllers of the manager's own start and manifest calls.
    m_loginHistory = std::make_shared<vek::vca::LoginHistory>(
        [this]
        {
            VCA_LOG("Refused to send the password to a Basic login request: this camera asked for a Digest "
                    "login before. Check that no other device answers on the camera's address, and the "
                    "camera's login settings.");
        });
    VCA_LOG("VCA metadata manager created");
}

Manager::~Manager()
{
    stopFetchingMetadata();
    VCA_LOG("VCA metadata manager destroyed");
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
    setup.setListener([this](const vek::vca::SetupStepResult& result) { logSetupStep(result); });
    if (!setup.configure())
        return false;

    // A null list counts as empty rather than crashing the host.
    for (int i = 0; typeList && i < typeListSize; ++i)
    {
        const RoUuid id = vek::mediaserver_plugins::utils::fromPluginGuidToRoUuid(typeList[i]);
        if (const AnalyticsEventType* eventType = m_plugin->eventByUuid(id))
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

    // One pass over the template: nothing in the host text is read as a placeholder.
    change->address = vek::network::SocketAddress(QString("%1:%2").arg(
        m_address.notificationHost(), QString::number(static_cast<unsigned int>(setup.notificationPort()))));
    return true;
}

void Manager::logSetupStep(const vek::vca::SetupStepResult& result) const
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

void Manager::commitStart(StartChange change)
{
    const bool connect = change.address.has_value();
    const bool connectionRan = m_connectionRequested;
    if (connect)
        m_connectionRequested = true;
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
        if (connect)
            m_reconnectionTimer.pleaseStop([this]() { setUpSocket(); });
        return;
    }

    vek::utils::promise<void> applied;
    vek::utils::future<void> done = applied.get_future();
    auto handOver =
        [this, connect, applyFields = std::move(applyFields), applied = std::move(applied)]() mutable
    {
        applyFields();
        if (connect)
            setUpSocket();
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
    m_connectionRequested = false;
    m_eventListNames.clear();
    return vek::sdk::Error::noError;
}

void Manager::tearDownConnection()
{
    m_checkTimer.pleaseStopSync(true);
    unlinkHolds();
    m_socket.reset();
    m_eventList.clear();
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
        VCA_LOG("Failed to read AVC-camera rules state.");
    return setup.hasEnabledRule() ? m_deviceManifest.constData() : "";
}

void Manager::freeManifest(const char* /*data*/)
{
}

// --- Connection

void Manager::setUpSocket()
{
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
        dropConnection("Failed to set up the connection to VCA camera notification server", "");
    }
}

void Manager::dropConnection(const char* failure, const char* advice)
{
    VCA_LOG(failure, " (", currentExceptionText(), "). ", advice,
        "Connection dropped. Next connection attempt in", " ",
        static_cast<long long>(kReconnectionDelay.count()), " seconds.");
    m_socket.reset();
    waitToReconnect();
}

void Manager::waitToReconnect()
{
    // At the end of the delay the new socket is set up right in the timer's handler: a stop
    // queued meanwhile comes after it, or cancels the delay before it ends, and either way
    // leaves nothing behind.
    m_reconnectionTimer.start(kReconnectionDelay, [this]() { setUpSocket(); });
}

void Manager::onConnect(int errorCode)
{
    if (errorCode != 0)
    {
        VCA_LOG("Failed to connect to VCA camera notification server. Next connection attempt in", " ",
            static_cast<long long>(kReconnectionDelay.count()), " seconds.");
        waitToReconnect();
        return;
    }
    VCA_LOG("Connection to VCA camera notification server established");
    removeFront(&m_receiveBuffer, m_receiveBuffer.size());
    try
    {
        startReading();
    }
    catch (...)
    {
        dropConnection("Failed to read from VCA camera notification server", "");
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
        VCA_LOG("Receive failed. Connection broken or closed. Next connection attempt in", " ",
            static_cast<long long>(kReconnectionDelay.count()), " seconds.");
        waitToReconnect();
        return;
    }

    // A pass that throws (the host's handler, or memory running out) leaves the buffer and the
    // stream in no known state: the connection counts as broken. Events that already run keep
    // their place in the hold queue and stop on time.
    m_passTimestampUsec = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                              .count();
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
        dropConnection("Receive pass failed", "Check the server's metadata handler. ");
        return;
    }
    restartPendingEvents();
    try
    {
        startReading();
    }
    catch (...)
    {
        dropConnection("Receive pass failed", "Check the server's metadata handler. ");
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
    VCA_LOG("Message received. Type = ", type);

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
    // Found again by its index: the host's handler may have moved the list. An event whose
    // started packet failed (the handler threw) does not run.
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
    packet->setTimestampUsec(m_passTimestampUsec);
    packet->setDurationUsec(-1);
    m_handler->handleMetadata(vek::sdk::Error::noError, packet);
    return true;
}

void Manager::stopDueEvents()
{
    // The stopped packets of one check carry the check's time.
    m_passTimestampUsec = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // By index and size afresh: a start from inside the host's handler may append entries.
    for (std::size_t i = 0; i < m_eventList.size(); ++i)
    {
        ElapsedEvent& entry = m_eventList[i];
        if (!entry.timer.hasExpiredSinceStart(kEventHoldTime))
            continue;
        entry.timer.stop();
        m_holdQueue->remove(&entry.hold);
        // One failing packet must not keep the other events running for ever.
        try
        {
            sendEventStoppedPacket(i);
        }
        catch (...)
        {
            VCA_LOG("Failed to send event [stop] ", m_eventList[i].internalNameUtf8, " to server (",
                currentExceptionText(), "); check the server's metadata handler.");
        }
    }
}

} // namespace vek::mediaserver_plugins::metadata::vca
