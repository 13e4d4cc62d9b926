#include <vek/mediaserver_plugins/metadata/vca/manager.h>

#include <QtCore/QJsonDocument>

#include <vek/mediaserver_plugins/metadata/vca/log.h>
#include <vek/mediaserver_plugins/metadata/vca/plugin.h>

namespace vek::mediaserver_plugins::metadata::vca {

namespace {

constexpr int kReceiveBufferCapacity = 4096;

QByteArray buildDeviceManifest(const AnalyticsDriverManifest& manifest)
{
    vek::api::AnalyticsDeviceManifest deviceManifest;
    for (const AnalyticsEventType& eventType: manifest.outputEventTypes)
        deviceManifest.supportedEventTypes.append(eventType.eventTypeId);
    vek::fusion::RoJsonContext context;
    const QJsonValue json = vek::api::serialize(&context, deviceManifest);
    return QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
}

} // namespace

Manager::Manager(Plugin* plugin, const vek::sdk::CameraInfo& info, const AnalyticsDriverManifest& manifest)
{
    m_notificationAddress = vek::network::SocketAddress(vek::network::HostAddress::anyHost, 0);
    m_reconnectionTimer.bindToAioThread(m_checkTimer.getAioThread());
    m_cameraUrl = QUrl(QString::fromUtf8(info.url));
    m_credentials.setUser(QString::fromUtf8(info.login));
    m_credentials.setPassword(QString::fromUtf8(info.password));
    m_plugin = plugin;
    m_deviceManifest = buildDeviceManifest(manifest);
    m_receiveBuffer.reserve(kReceiveBufferCapacity);
    VCA_LOG("VCA metadata manager created");
}

Manager::~Manager()
{
    stopFetchingMetadata();
    VCA_LOG("VCA metadata manager destroyed");
}

void* Manager::queryInterface(const vekpl::VEK_GUID& interfaceId)
{
    if (interfaceId == vek::sdk::metadata::IID_CameraManager || interfaceId == vekpl::IID_PluginInterface)
    {
        addRef();
        return static_cast<vek::sdk::metadata::CameraManager*>(this);
    }
    return nullptr;
}

vek::sdk::Error Manager::startFetchingMetadata(
    vek::sdk::metadata::MetadataHandler* handler, vekpl::VEK_GUID* /*typeList*/, int /*typeListSize*/)
{
    m_handler = handler;
    return vek::sdk::Error::networkError;
}

vek::sdk::Error Manager::stopFetchingMetadata()
{
    return vek::sdk::Error::noError;
}

const char* Manager::capabilitiesManifest(vek::sdk::Error* /*error*/)
{
    return m_deviceManifest.constData();
}

void Manager::freeManifest(const char* /*data*/)
{
}

} // namespace vek::mediaserver_plugins::metadata::vca
