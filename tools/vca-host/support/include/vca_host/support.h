#pragma once

// What a host needs to run the plugin: loading the library and receiving its packets
// (plugin_log.h follows its log).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vek/sdk/metadata/metadata_handler.h>
#include <vekpl/plugin_interface.h>

namespace vca_host {

// $VCA_BUILD_DIR/plugins/libvca_metadata_plugin.so when that variable is set, else
// <directory of the running executable>/../plugins/libvca_metadata_plugin.so.
std::string defaultPluginPath();

// "d16b2cfb-4dca-4081-acb9-f4b454c6873f": the identifier's bytes in order, lower case.
std::string guidToText(const vekpl::VEK_GUID& guid);
// The identifier written as 32 hexadecimal digits grouped 8-4-4-4-12, with or without braces,
// in either case (the form of the driver manifest); nullopt for any other text.
std::optional<vekpl::VEK_GUID> guidFromText(std::string_view text);

// `url` as given, without the user and password of its authority ("http://admin:pw@host:80/x"
// gives "http://host:80/x"), so that it can be shown; also for URLs without a scheme.
std::string withoutUserInfo(std::string_view url);

// The plugin library, loaded with dlopen and unloaded with dlclose.
class PluginLibrary
{
public:
    // Null with `error` set when the library or its entry point cannot be loaded.
    static std::unique_ptr<PluginLibrary> load(const std::string& path, std::string* error);
    ~PluginLibrary();

    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Calls createVekMetadataPlugin; the one reference belongs to the caller.
    vekpl::PluginInterface* createPlugin() const;
    void* handle() const { return m_handle; }
    const std::string& path() const { return m_path; }

private:
    using EntryPoint = vekpl::PluginInterface* (*) ();
    PluginLibrary(void* handle, EntryPoint entryPoint, std::string path);

    void* m_handle;
    EntryPoint m_entryPoint;
    std::string m_path;
};

struct RecordedEvent
{
    vekpl::VEK_GUID eventTypeId{};
    std::string eventTypeIdText; //< guidToText of eventTypeId.
    std::string caption;
    std::string description;
    bool active = false;
    float confidence = 0.0F;
};

struct RecordedPacket
{
    std::chrono::steady_clock::time_point receivedAt;
    std::int64_t receivedUs = 0; //< System clock, microseconds since the Unix epoch.
    int error = 0;
    std::int64_t timestampUs = 0;
    std::int64_t durationUs = 0;
    std::vector<RecordedEvent> events;
    std::thread::id thread;
};

// Reads a packet through the SDK's read interfaces, as handleMetadata receives it, and
// releases it (the reference passed to the handler).
RecordedPacket readPacket(vek::sdk::Error error, vek::sdk::metadata::MetadataPacket* packet);

// Reads every packet through the SDK's read interfaces, records it and releases it.
class RecordingHandler: public vek::sdk::metadata::MetadataHandler
{
public:
    void handleMetadata(vek::sdk::Error error, vek::sdk::metadata::MetadataPacket* packet) override;

    std::vector<RecordedPacket> packets() const;
    std::size_t count() const;
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const;
    // Called for every packet on the delivering thread, after it is recorded.
    void setCallback(std::function<void(const RecordedPacket&)> callback);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedPacket> m_packets;
    std::function<void(const RecordedPacket&)> m_callback;
};

} // namespace vca_host
