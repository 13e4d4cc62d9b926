#include <vek/mediaserver_plugins/metadata/vca/plugin.h>

#include <cstring>
#include <utility>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <vek/mediaserver_plugins/metadata/vca/manager.h>
#include <vek/mediaserver_plugins/metadata/vca/worker_pool.h>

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

// Each camera's configuration is a few short exchanges, each bounded: a few threads serve a
// storm of cameras that come back at once, and a few slow cameras do not hold up the others
// for long.
constexpr int kWorkerThreads = 4;

} // namespace

Plugin::Plugin():
    m_workerPool(std::make_shared<WorkerPool>(kWorkerThreads)),
    m_holdQueues(std::make_shared<HoldQueues>())
{
    LoadedManifest loaded = loadManifest();
    m_manifestText = std::move(loaded.text);
    m_driverManifest = std::move(loaded.manifest);
    m_deviceManifest = buildDeviceManifest(m_driverManifest);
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
    return new Manager(info, m_driverManifest, m_workerPool, m_deviceManifest, m_holdQueues);
}

const char* Plugin::capabilitiesManifest(vek::sdk::Error* error) const
{
    if (error)
        *error = vek::sdk::noError;
    return m_manifestText.constData();
}

const AnalyticsEventType* Plugin::eventByUuid(const RoUuid& id) const
{
    return findEventType(m_driverManifest.outputEventTypes, id);
}

} // namespace vek::mediaserver_plugins::metadata::vca

extern "C" vekpl::PluginInterface* createVekMetadataPlugin()
{
    return new vek::mediaserver_plugins::metadata::vca::Plugin();
}
