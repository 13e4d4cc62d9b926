#pragma once

// The metadata plugin as the host holds it: name, driver manifest, and a camera manager for
// every camera whose vendor this plugin serves.

#include <memory>

#include <QtCore/QByteArray>

#include <vek/fusion/ro_uuid.h>
#include <vek/mediaserver_plugins/metadata/vca/hold_queue.h>
#include <vek/mediaserver_plugins/metadata/vca/manifest.h>
#include <vek/sdk/metadata/plugin.h>
#include <vekpt/implements.h>

namespace vek::mediaserver_plugins::metadata::vca {

class WorkerPool;

// Single inheritance: one pointer serves as every interface it answers for.
class Plugin: public vekpt::Implements<vekpt::Directly<vek::sdk::metadata::Plugin>,
                  vekpt::Indirectly<vekpl::Plugin3, vekpl::Plugin2, vekpl::Plugin, vekpl::PluginInterface>>
{
public:
    static constexpr const char* kVendorPrefix = "cap";

    Plugin();
    ~Plugin() override;

    const char* name() const override;
    void setSettings(const vekpl::Setting* settings, int count) override;
    void setPluginContainer(vekpl::PluginInterface* container) override;
    void setLocale(const char* locale) override;
    vek::sdk::metadata::CameraManager* obtainCameraManager(
        const vek::sdk::CameraInfo& info, vek::sdk::Error* error) override;
    const char* capabilitiesManifest(vek::sdk::Error* error) const override;

    // Any thread. The first event type of the manifest with this identifier, or null; valid
    // while the plugin lives.
    const AnalyticsEventType* eventByUuid(const RoUuid& id) const;

    // The threads on which the managers configure their cameras again, shared by all of them.
    // Its last holder joins them, never on one of them.
    const std::shared_ptr<WorkerPool>& workerPool() const { return m_workerPool; }

private:
    QByteArray m_manifestText;
    AnalyticsDriverManifest m_driverManifest;
    std::shared_ptr<WorkerPool> m_workerPool;
    // Made once for every manager.
    QByteArray m_deviceManifest;
    std::shared_ptr<HoldQueues> m_holdQueues;
};

} // namespace vek::mediaserver_plugins::metadata::vca

// The library's one exported symbol. A new plugin with one reference for the caller.
extern "C" __attribute__((visibility("default"))) vekpl::PluginInterface* createVekMetadataPlugin();
