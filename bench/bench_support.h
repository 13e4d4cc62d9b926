#pragma once

// Shared by the benchmarks that run the built plugin: loading it, a handler that counts and
// times packets, a notification server that writes what the benchmark tells it to, the
// realistic message stream, and small statistics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vca_host/support.h>
#include <vca_sim/simulated_camera.h>
#include <vek/sdk/metadata/plugin.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// The event types of the built-in manifest.
inline constexpr const char* kMotionId = "d16b2cfb-4dca-4081-acb9-f4b454c6873f"; //< "md"
inline constexpr const char* kVcaId = "93f513de-41dd-4b4f-8623-e93d88b35174"; //< "vca"
inline constexpr const char* kFaceId = "0d5f107b-fc5e-47c2-917c-be54795bf9d0"; //< "fd"

vekpl::VEK_GUID guidFromText(const std::string& text);

// Messages as the simulated camera builds them, in the order md, vca, fd, md, vca, fd, ...,
// with a heartbeat after every `eventsPerHeartbeat` event messages.
struct Stream
{
    std::string bytes;
    std::size_t messages = 0;
    std::size_t eventMessages = 0; //< Those of type md, vca or fd.
};
Stream realisticStream(std::size_t minimumBytes, std::size_t eventsPerHeartbeat = 12);
// One message of `type` (md, vca, fd or heartbeat) as the simulated camera builds it.
std::string cameraMessage(const std::string& type);

// Counts the packets it gets (started and stopped apart) and calls an optional observer.
class CountingHandler: public vek::sdk::metadata::MetadataHandler
{
public:
    // `active`, the event's second text (its type), and the time the handler was called.
    using Observer = std::function<void(bool active, const char* type, Clock::time_point at)>;

    void handleMetadata(vek::sdk::Error error, vek::sdk::metadata::MetadataPacket* packet) override;
    void setObserver(Observer observer) { m_observer = std::move(observer); } //< Before the start.
    // The time at which `started` reaches `count` goes to `reachedAt`; the clock is read for that
    // packet alone, as a host that counts would not read it for every packet.
    void setStartedTarget(std::uint64_t count) { m_startedTarget.store(count); }

    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> stopped{0};
    std::atomic<Clock::time_point> reachedAt{};

private:
    Observer m_observer;
    std::atomic<std::uint64_t> m_startedTarget{0};
};

// The plugin loaded with dlopen, and its managers.
class PluginHost
{
public:
    PluginHost(); //< Exits the process when the plugin cannot be loaded.
    ~PluginHost(); //< Releases every manager, then the plugin.

    // A manager for the camera whose CGI answers at `url` ("http://host:port/").
    vek::sdk::metadata::CameraManager* obtainManager(
        const std::string& url, const std::string& user, const std::string& password);
    // Starts fetching md, vca and fd into `handler`; returns the manager's result.
    static int startAll(
        vek::sdk::metadata::CameraManager* manager, vek::sdk::metadata::MetadataHandler* handler);
    void releaseManagers();

private:
    std::unique_ptr<vca_host::PluginLibrary> m_library;
    vek::sdk::metadata::Plugin* m_plugin = nullptr;
    std::vector<vek::sdk::metadata::CameraManager*> m_managers;
};

// A simulated camera (Digest, user "operator") whose CGI reports `notificationPort` as its
// notification port, so that the manager connects to the benchmark's own server there.
std::unique_ptr<vca_sim::SimulatedCamera> cameraReportingPort(std::uint16_t notificationPort);
inline constexpr const char* kUser = "operator";
inline constexpr const char* kPassword = "s3cret!";

// A loopback server that accepts connections in order and leaves the writing to the caller.
class NotificationServer
{
public:
    NotificationServer(); //< Listens on 127.0.0.1, port chosen by the system.
    ~NotificationServer();
    std::uint16_t port() const { return m_port; }
    int accept(); //< The next connection's descriptor (blocking); the caller closes it.

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
};

// A blocking TCP connection to 127.0.0.1:`port`; exits the process on failure.
int connectLoopback(std::uint16_t port);
// Writes all of `data` (blocking); false when the peer went away.
bool writeAll(int descriptor, const char* data, std::size_t size);
void setNoDelay(int descriptor);

// Percentile (0..100) of `values` by nearest rank; sorts them.
double percentile(std::vector<double>& values, double p);
double median(std::vector<double> values);
// "median (min..max)" with `digits` after the point.
std::string spread(std::vector<double> values, int digits = 2);

// CPU time of the whole process (user + system) in seconds.
double processCpuSeconds();

} // namespace bench
