/*
 * Common ground for the benchmarks. Text ids become binary GUIDs and camera messages are strung
 * into a byte stream. A host object loads the plugin and keeps one reference per camera manager,
 * which it drops before the plugin's own. Packets from those managers land in a counting handler,
 * whose atomics the benchmark thread can read while traffic runs. The socket helpers are blocking
 * and end the process when setup fails, so callers check no setup errors; the statistics helpers
 * turn samples into printable figures.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace bench {

// Keeps the hex digits and skips everything else, then fills the bytes in text order:
// "d16b2cfb-..." gives 0xd1, 0x6b, 0x2c, 0xfb. Short text leaves the remaining bytes zero, and
// digits after the 32nd are ignored.
vekpl::VEK_GUID guidFromText(const std::string& text)
{
    vekpl::VEK_GUID guid{};
    std::string hex;
    for (const char c: text)
    {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(c);
    }
    // The second condition demands a full pair: with five digits, i = 0 and 1 pass, i = 2 fails (5
    // < 5), and the fifth digit is dropped.
    for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
        guid.bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return guid;
}

namespace {

const vca_sim::SimulatedCamera& messageCamera()
{
    // Never started: it only builds messages.
    static const vca_sim::SimulatedCamera camera(vca_sim::CameraConfig{});
    return camera;
}

} // namespace

std::string cameraMessage(const std::string& type)
{
    if (type == "md")
        return messageCamera().buildMessage("md", 1, "Motion Hall");
    if (type == "vca")
        return messageCamera().buildMessage("vca", 2, "Line Gate");
    if (type == "fd")
        return messageCamera().buildMessage("fd", 3, "Face Door");
    return messageCamera().buildMessage(type);
}

// Appends whole messages until the minimum is reached, so the result may run past it; a minimum of
// 0 gives an empty stream. `eventsPerHeartbeat` must not be 0, as it is a divisor.
Stream realisticStream(std::size_t minimumBytes, std::size_t eventsPerHeartbeat)
{
    const std::string kinds[] = {cameraMessage("md"), cameraMessage("vca"), cameraMessage("fd")};
    const std::string heartbeat = cameraMessage("heartbeat");
    Stream stream;
    while (stream.bytes.size() < minimumBytes)
    {
        stream.bytes += kinds[stream.eventMessages % 3];
        ++stream.eventMessages;
        ++stream.messages;
        // With the default 12, the first heartbeat follows event 12, which leaves `messages` at 13
        // and `eventMessages` at 12.
        if (stream.eventMessages % eventsPerHeartbeat == 0)
        {
            stream.bytes += heartbeat;
            ++stream.messages;
        }
    }
    return stream;
}

// Takes over the caller's reference to the packet and releases it at the end. A null packet is not
// counted; a packet without an active first event counts as stopped.
void CountingHandler::handleMetadata(vek::sdk::Error /*error*/, vek::sdk::metadata::MetadataPacket* packet)
{
    using namespace vek::sdk::metadata;
    // Read before unpacking, so that the observer's time leaves out the work below.
    const Clock::time_point at = m_observer ? Clock::now() : Clock::time_point{};
    if (!packet)
        return;
    bool active = false;
    const char* type = "";
    auto* events = static_cast<EventsMetadataPacket*>(packet->queryInterface(IID_EventsMetadataPacket));
    if (events && events->eventCount() > 0)
    {
        const Event* event = events->eventAt(0);
        active = event->isActive();
        type = event->description() ? event->description() : "";
    }
    if (m_observer)
        m_observer(active, type, at);
    // fetch_add returns the old value, so + 1 is the count including this packet: with a target of
    // 100, the packet that moves 99 to 100 stores the time. `reachedAt` is written after `started`
    // moves, so whoever needs the time must wait for `reachedAt`.
    if (!active)
        stopped.fetch_add(1, std::memory_order_release);
    else if (started.fetch_add(1, std::memory_order_acq_rel) + 1
        == m_startedTarget.load(std::memory_order_relaxed))
        reachedAt.store(Clock::now());
    // Released after the observer has returned, because `type` was obtained from the event.
    if (events)
        events->releaseRef();
    packet->releaseRef();
}

PluginHost::PluginHost()
{
    std::string error;
    m_library = vca_host::PluginLibrary::load(vca_host::defaultPluginPath(), &error);
    if (!m_library)
    {
        std::cerr << "cannot load the plugin: " << error << "\n";
        std::exit(3);
    }
    vekpl::PluginInterface* object = m_library->createPlugin();
    m_plugin =
        static_cast<vek::sdk::metadata::Plugin*>(object->queryInterface(vek::sdk::metadata::IID_Plugin));
    // queryInterface gave a reference of its own, so the first one goes back and `m_plugin` holds
    // what the destructor releases.
    object->releaseRef();
}

// The library is a member and is destroyed after this body, so the plugin's code is still loaded
// while the references are released.
PluginHost::~PluginHost()
{
    releaseManagers();
    if (m_plugin)
        m_plugin->releaseRef();
}

// The host keeps the reference: the returned pointer is borrowed and callers must not use it after
// releaseManagers().
vek::sdk::metadata::CameraManager* PluginHost::obtainManager(
    const std::string& url, const std::string& user, const std::string& password)
{
    vek::sdk::CameraInfo info;
    vek::sdk::CameraInfo::setText(info.vendor, "CAP");
    vek::sdk::CameraInfo::setText(info.url, url.c_str());
    vek::sdk::CameraInfo::setText(info.login, user.c_str());
    vek::sdk::CameraInfo::setText(info.password, password.c_str());
    vek::sdk::Error error = vek::sdk::Error::unknownError;
    auto* manager = m_plugin->obtainCameraManager(info, &error);
    if (!manager)
    {
        std::cerr << "no manager for " << url << "\n";
        std::exit(1);
    }
    m_managers.push_back(manager);
    return manager;
}

int PluginHost::startAll(
    vek::sdk::metadata::CameraManager* manager, vek::sdk::metadata::MetadataHandler* handler)
{
    vekpl::VEK_GUID types[] = {guidFromText(kMotionId), guidFromText(kVcaId), guidFromText(kFaceId)};
    return static_cast<int>(manager->startFetchingMetadata(handler, types, 3));
}

void PluginHost::releaseManagers()
{
    for (auto* manager: m_managers)
        manager->releaseRef();
    // Emptying the list lets the destructor call this again after an explicit call without a
    // second release.
    m_managers.clear();
}

std::unique_ptr<vca_sim::SimulatedCamera> cameraReportingPort(std::uint16_t notificationPort)
{
    vca_sim::CameraConfig config;
    config.auth = vca_sim::AuthScheme::digest;
    config.user = kUser;
    config.password = kPassword;
    config.rules = {{1, "Motion Hall", "Hall way", "md", true, true},
        {2, "Line Gate", "Gate", "vca", true, true}, {3, "Face Door", "Door", "fd", true, true}};
    auto camera = std::make_unique<vca_sim::SimulatedCamera>(config);
    std::string error;
    if (!camera->start(&error))
    {
        std::cerr << "simulated camera: " << error << "\n";
        std::exit(1);
    }
    camera->setReportedNotificationPort(std::to_string(notificationPort));
    return camera;
}

// Port 0 in the zeroed address makes the system choose a port; getsockname writes it back into
// `address`, from which it is read.
NotificationServer::NotificationServer()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(m_listener, 128) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("notification server");
        std::exit(1);
    }
    m_port = ntohs(address.sin_port);
}

NotificationServer::~NotificationServer()
{
    ::close(m_listener);
}

int NotificationServer::accept()
{
    const int descriptor = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0)
    {
        std::perror("accept");
        std::exit(1);
    }
    return descriptor;
}

int connectLoopback(std::uint16_t port)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (descriptor < 0 || ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("connect");
        std::exit(1);
    }
    return descriptor;
}

// send may take part of the data, so the loop advances until nothing is left. MSG_NOSIGNAL turns a
// vanished peer into a false result in place of a SIGPIPE.
bool writeAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void setNoDelay(int descriptor)
{
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Ten values at p = 95 give ceil(9.5) = 10, the largest. p = 0 gives rank 0, which the clamp lifts
// to 1, the smallest. No values give NaN.
double percentile(std::vector<double>& values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Works on a copy, so the caller's order survives. An even count gives the lower middle value: the
// second of four.
double median(std::vector<double> values)
{
    return percentile(values, 50);
}

// {1, 3, 2} with two digits becomes "2.00 (1.00..3.00)"; no values give "-".
std::string spread(std::vector<double> values, int digits)
{
    if (values.empty())
        return "-";
    const double middle = median(values);
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.*f (%.*f..%.*f)", digits, middle, digits, *low, digits, *high);
    return text;
}

// Callers take two readings and subtract them.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t)
    { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace bench
