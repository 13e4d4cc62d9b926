#include <vek/mediaserver_plugins/metadata/vca/plugin.h>

#include <cstring>
#include <utility>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <vek/mediaserver_plugins/metadata/vca/manager.h>

namespace vek::mediaserver_plugins::metadata::vca {

namespace {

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

Plugin::Plugin()
{
    LoadedManifest loaded = loadManifest();
    m_manifestText = std::move(loaded.text);
    m_driverManifest = std::move(loaded.manifest);
    m_deviceManifest = buildDeviceManifest(m_driverManifest);
}

std::shared_ptr<HoldQueue> Plugin::holdQueueFor(vek::network::aio::AioThread* thread)
{
    std::lock_guard lock(m_holdQueuesMutex);
    for (const auto& [queueThread, queue]: m_holdQueues)
    {
        if (queueThread == thread)
            return queue;
    }
    m_holdQueues.emplace_back(thread, std::make_shared<HoldQueue>(thread));
    return m_holdQueues.back().second;
}

Plugin::~Plugin() = default;

const char* Plugin::name() const
{
    return "VCA metadata plugin";
}

void Plugin::setSettings(const vekpl::Setting* /*settings*/, int /*count*/)
{
}

void Plugin::setPluginContainer(vekpl::PluginInterface* /*container*/)
{
}

void Plugin::setLocale(const char* /*locale*/)
{
}

vek::sdk::metadata::CameraManager* Plugin::obtainCameraManager(
    const vek::sdk::CameraInfo& info, vek::sdk::Error* error)
{
    if (error)
        *error = vek::sdk::noError;
    // The field is fixed-size; do not rely on the host to have terminated it.
    const QString vendor =
        QString::fromUtf8(info.vendor, static_cast<int>(strnlen(info.vendor, sizeof(info.vendor))));
    if (!vendor.toLower().startsWith(QLatin1String(kVendorPrefix)))
        return nullptr;
    return new Manager(this, info, m_driverManifest);
}

const char* Plugin::capabilitiesManifest(vek::sdk::Error* error) const
{
    if (error)
        *error = vek::sdk::noError;
    return m_manifestText.constData();
}

const AnalyticsEventType* Plugin::eventByUuid(const RoUuid& id) const
{
    for (const AnalyticsEventType& eventType: m_driverManifest.outputEventTypes)
    {
        if (eventType.eventTypeId == id)
            return &eventType;
    }
    return nullptr;
}

} // namespace vek::mediaserver_plugins::metadata::vca

extern "C" vekpl::PluginInterface* createVekMetadataPlugin()
{
    return new vek::mediaserver_plugins::metadata::vca::Plugin();
}
