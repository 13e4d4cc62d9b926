#include <vca_host/support.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <vek/sdk/metadata/metadata_packet.h>

namespace vca_host {

namespace {

constexpr const char* kPluginRelativePath = "plugins/libvca_metadata_plugin.so";
constexpr const char* kEntryPointName = "createVekMetadataPlugin";

std::int64_t systemNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string defaultPluginPath()
{
    if (const char* buildDir = std::getenv("VCA_BUILD_DIR"); buildDir && *buildDir)
        return (std::filesystem::path(buildDir) / kPluginRelativePath).string();
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return kPluginRelativePath;
    return (executable.parent_path().parent_path() / kPluginRelativePath).lexically_normal().string();
}

std::string guidToText(const vekpl::VEK_GUID& guid)
{
    std::string text;
    text.reserve(36);
    char hex[3];
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        std::snprintf(hex, sizeof(hex), "%02x", guid.bytes[i]);
        text.append(hex);
    }
    return text;
}

PluginLibrary::PluginLibrary(void* handle, EntryPoint entryPoint, std::string path):
    m_handle(handle),
    m_entryPoint(entryPoint),
    m_path(std::move(path))
{
}

std::unique_ptr<PluginLibrary> PluginLibrary::load(const std::string& path, std::string* error)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        if (error)
            *error = dlerror();
        return nullptr;
    }
    auto entryPoint = reinterpret_cast<EntryPoint>(dlsym(handle, kEntryPointName));
    if (!entryPoint)
    {
        if (error)
            *error = std::string(path) + " has no entry point " + kEntryPointName;
        dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle, entryPoint, path));
}

PluginLibrary::~PluginLibrary()
{
    dlclose(m_handle);
}

vekpl::PluginInterface* PluginLibrary::createPlugin() const
{
    return m_entryPoint();
}

void RecordingHandler::handleMetadata(vek::sdk::Error error, vek::sdk::metadata::MetadataPacket* packet)
{
    using namespace vek::sdk::metadata;
    RecordedPacket record;
    record.receivedAt = std::chrono::steady_clock::now();
    record.receivedUs = systemNowUs();
    record.error = error;
    record.thread = std::this_thread::get_id();
    if (packet)
    {
        record.timestampUs = packet->timestampUsec();
        record.durationUs = packet->durationUsec();
        if (auto* events =
                static_cast<EventsMetadataPacket*>(packet->queryInterface(IID_EventsMetadataPacket)))
        {
            for (int i = 0; i < events->eventCount(); ++i)
            {
                const Event* event = events->eventAt(i);
                if (!event)
                    continue;
                RecordedEvent recorded;
                recorded.eventTypeId = event->eventTypeId();
                recorded.eventTypeIdText = guidToText(recorded.eventTypeId);
                recorded.caption = event->caption() ? event->caption() : "";
                recorded.description = event->description() ? event->description() : "";
                recorded.active = event->isActive();
                recorded.confidence = event->confidence();
                record.events.push_back(std::move(recorded));
            }
            events->releaseRef();
        }
        packet->releaseRef();
    }

    std::function<void(const RecordedPacket&)> callback;
    {
        std::lock_guard lock(m_mutex);
        m_packets.push_back(record);
        callback = m_callback;
    }
    m_changed.notify_all();
    if (callback)
        callback(record);
}

std::vector<RecordedPacket> RecordingHandler::packets() const
{
    std::lock_guard lock(m_mutex);
    return m_packets;
}

std::size_t RecordingHandler::count() const
{
    std::lock_guard lock(m_mutex);
    return m_packets.size();
}

bool RecordingHandler::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_packets.size() >= count; });
}

void RecordingHandler::setCallback(std::function<void(const RecordedPacket&)> callback)
{
    std::lock_guard lock(m_mutex);
    m_callback = std::move(callback);
}

LogCapture::LogCapture(int maxLevel):
    m_previousLevel(vek::utils::log::maxLevel())
{
    vek::utils::log::setSink(this);
    vek::utils::log::setMaxLevel(maxLevel);
}

LogCapture::~LogCapture()
{
    vek::utils::log::setSink(nullptr);
    vek::utils::log::setMaxLevel(m_previousLevel);
}

void LogCapture::write(const vek::utils::log::Record& record)
{
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(record.line);
        m_entries.push_back(
            Entry{std::string(record.context), std::string(record.line), std::string(record.formatted)});
    }
    m_changed.notify_all();
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}

bool LogCapture::waitForLine(const std::string& substring, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout,
        [&]
        {
            return std::any_of(m_lines.begin(), m_lines.end(),
                [&](const std::string& line) { return line.find(substring) != std::string::npos; });
        });
}

std::size_t LogCapture::countLines(const std::string& substring) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(),
        [&](const std::string& line) { return line.find(substring) != std::string::npos; }));
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
    m_entries.clear();
}

} // namespace vca_host
