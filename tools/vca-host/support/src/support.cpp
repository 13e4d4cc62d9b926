#include <vca_host/support.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <vca_host/ref.h>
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
    const QByteArray bytes(reinterpret_cast<const char*>(guid.bytes), sizeof guid.bytes);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toStdString();
}

std::optional<vekpl::VEK_GUID> guidFromText(std::string_view text)
{
    // QUuid reads the digits, but it also takes a text with more after its first 36 or 38
    // characters, or with one brace: the form is checked here first.
    const bool braced = text.starts_with('{');
    if (text.size() != (braced ? 38U : 36U) || (braced && !text.ends_with('}')))
        return std::nullopt;
    const std::string_view digits = braced ? text.substr(1, 36) : text;
    for (std::size_t i = 0; i < digits.size(); ++i)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? digits[i] != '-' : !std::isxdigit(static_cast<unsigned char>(digits[i])))
            return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(QLatin1String(digits.data(), static_cast<int>(digits.size())));
    const QByteArray bytes = uuid.toRfc4122();
    vekpl::VEK_GUID guid{};
    std::memcpy(guid.bytes, bytes.constData(), sizeof guid.bytes);
    return guid;
}

std::string withoutUserInfo(std::string_view url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t authorityBegin = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityBegin), url.size());
    const std::string_view authority = url.substr(authorityBegin, authorityEnd - authorityBegin);
    // The last '@' ends the user information: a password may hold '@' itself.
    const std::size_t at = authority.rfind('@');
    std::string result(url);
    if (at != std::string_view::npos)
        result.erase(authorityBegin, at + 1);
    return result;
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

RecordedPacket readPacket(vek::sdk::Error error, vek::sdk::metadata::MetadataPacket* packet)
{
    using namespace vek::sdk::metadata;
    RecordedPacket record;
    record.receivedAt = std::chrono::steady_clock::now();
    record.receivedUs = systemNowUs();
    record.error = error;
    record.thread = std::this_thread::get_id();
    if (!packet)
        return record;
    record.timestampUs = packet->timestampUsec();
    record.durationUs = packet->durationUsec();
    if (const auto events = queryInterface<EventsMetadataPacket>(packet, IID_EventsMetadataPacket))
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
    }
    packet->releaseRef();
    return record;
}

void RecordingHandler::handleMetadata(vek::sdk::Error error, vek::sdk::metadata::MetadataPacket* packet)
{
    const RecordedPacket record = readPacket(error, packet);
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

} // namespace vca_host
