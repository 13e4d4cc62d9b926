#pragma once

// The metadata plugin and its per-camera manager, as the host sees them.

#include <vek/sdk/common.h>
#include <vek/sdk/metadata/metadata_handler.h>
#include <vekpl/plugin.h>

namespace vek::sdk::metadata {

// 485a2351-5573-4fb5-a911-e4fb22877924
inline constexpr vekpl::VEK_GUID IID_CameraManager = {
    {0x48, 0x5a, 0x23, 0x51, 0x55, 0x73, 0x4f, 0xb5, 0xa9, 0x11, 0xe4, 0xfb, 0x22, 0x87, 0x79, 0x24}};

class CameraManager: public vekpl::PluginInterface
{
public:
    // Host thread; blocks for the camera's configuration. `typeList` is read during the call;
    // `handler` is borrowed until stopFetchingMetadata has returned.
    virtual Error startFetchingMetadata(
        MetadataHandler* handler, vekpl::VEK_GUID* typeList, int typeListSize) = 0;

    // Host thread, never the manager's own I/O thread; returns when nothing of the manager
    // runs or is pending any more.
    virtual Error stopFetchingMetadata() = 0;

    // Host thread. The text is owned by the manager; hand it back with freeManifest.
    virtual const char* capabilitiesManifest(Error* error) = 0;
    virtual void freeManifest(const char* data) = 0;
};

} // namespace vek::sdk::metadata

template<>
struct vekpl::InterfaceId<vek::sdk::metadata::CameraManager>
{
    static constexpr const vekpl::VEK_GUID& value = vek::sdk::metadata::IID_CameraManager;
};

namespace vek::sdk::metadata {

// 6d737136-17ad-43f9-9f80-7d5691368294
inline constexpr vekpl::VEK_GUID IID_Plugin = {
    {0x6d, 0x73, 0x71, 0x36, 0x17, 0xad, 0x43, 0xf9, 0x9f, 0x80, 0x7d, 0x56, 0x91, 0x36, 0x82, 0x94}};

class Plugin: public vekpl::Plugin3
{
public:
    // Any host thread. Returns a new manager with one reference for the caller, or null when
    // the plugin does not serve the camera. `info` is read during the call only.
    virtual CameraManager* obtainCameraManager(const CameraInfo& info, Error* error) = 0;

    // Any host thread. The driver manifest, lent by the plugin while it lives; never freed
    // by the host.
    virtual const char* capabilitiesManifest(Error* error) const = 0;
};

} // namespace vek::sdk::metadata

template<>
struct vekpl::InterfaceId<vek::sdk::metadata::Plugin>
{
    static constexpr const vekpl::VEK_GUID& value = vek::sdk::metadata::IID_Plugin;
};
