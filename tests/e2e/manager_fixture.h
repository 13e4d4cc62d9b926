#pragma once

// A host for the camera manager tests: the plugin file that ships loaded with dlopen, a
// simulated camera on loopback, a recording handler, and the plugin's log file followed.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include <vca_host/plugin_log.h>
#include <vca_host/ref.h>
#include <vca_host/support.h>
#include <vca_sim/simulated_camera.h>
#include <vek/sdk/metadata/plugin.h>
#include <vek/utils/log.h>

namespace manager_test {

using namespace std::chrono_literals;

// Generous bounds for conditions that are awaited; never reached in a passing run.
inline constexpr auto kWait = 10s;

// The event types of the built-in manifest.
inline constexpr const char* kMotionId = "d16b2cfb-4dca-4081-acb9-f4b454c6873f"; //< "md"
inline constexpr const char* kVcaId = "93f513de-41dd-4b4f-8623-e93d88b35174"; //< "vca"
inline constexpr const char* kFaceId = "0d5f107b-fc5e-47c2-917c-be54795bf9d0"; //< "fd"

// Rule 0 enabled with notification off, rule 1 enabled with notification on, rule 2 disabled.
std::vector<vca_sim::Rule> defaultRules();

// A message with the given body text after the header: "DOOFTEN\0" and `sizeText` NUL padded
// to 20 bytes (the real total size when `sizeText` is empty).
std::string rawMessage(const std::string& body, const std::string& sizeText = {});
// A body with the usual fields before and after "type".
std::string messageBody(const std::string& type);

using ManagerPtr = vca_host::Ref<vek::sdk::metadata::CameraManager>;

// The kernel's id of the calling thread, for waitUntilAsleep.
pid_t currentThreadId();
// True once the thread `tid` of this process sleeps (in a wait), within the bound: a thread
// that has queued its work and waits for it.
bool waitUntilAsleep(pid_t tid, std::chrono::milliseconds timeout);

// "+md" for a started packet of type "md", "-md" for its stopped packet.
std::string packetKey(const vca_host::RecordedPacket& packet);

// Holds a host's handler inside its call, and with it the I/O thread that delivers: packets
// whose key is closed wait in `pass` until it is opened (on every thread, or on one only).
class HandlerGate
{
public:
    void close(const std::string& key, std::optional<std::thread::id> thread = std::nullopt);
    void open(const std::string& key);
    void openAll();
    // The number of calls that have waited for `key` so far (those waiting now included).
    bool waitForHeld(const std::string& key, int count, std::chrono::milliseconds timeout) const;
    // For RecordingHandler::setCallback.
    void pass(const vca_host::RecordedPacket& packet);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::optional<std::thread::id>> m_closed;
    std::map<std::string, int> m_held;
};

class ManagerTest: public ::testing::Test
{
protected:
    ManagerTest();
    ~ManagerTest() override;
    void TearDown() override; //< Shows the plugin's log when the test failed.

    // Starts the camera with `rules`, and loads the plugin (after `workingDirectory` becomes
    // current when given, so that an external manifest there is read).
    void startCamera(std::vector<vca_sim::Rule> rules = defaultRules());
    // Another camera, with the same login as the first.
    std::unique_ptr<vca_sim::SimulatedCamera> makeCamera(std::vector<vca_sim::Rule> rules = defaultRules());
    void loadPlugin(const std::string& workingDirectory = {});
    ManagerPtr obtainManager(); //< For m_camera.
    ManagerPtr obtainManager(const vca_sim::SimulatedCamera& camera);
    ManagerPtr obtainManager(const std::string& cameraUrl); //< For whatever answers at the URL.
    vek::sdk::Error start(vek::sdk::metadata::CameraManager* manager, const std::vector<std::string>& typeIds,
        vek::sdk::metadata::MetadataHandler* handler = nullptr);

    // Waits for the first connection of the manager, for the "established" line.
    void waitConnected(int acceptedCount = 1);

    // Lines of the plugin's log whose text matches `pattern` (std::regex, searched in the text).
    std::size_t countMatching(const std::string& pattern) const;
    bool waitForMatching(
        const std::string& pattern, std::size_t count, std::chrono::milliseconds timeout) const;
    // Active flags and descriptions ("md", ...) of the recorded packets, e.g. "+md", "-md".
    std::vector<std::string> packetSummary() const;

    // First, so that the plugin, loaded later, writes to it (VEK_LOG_FILE, at level 6), and
    // last to go, after the plugin is unloaded.
    vca_host::PluginLogFile m_log{vek::utils::log::kLevelTrace};
    std::unique_ptr<vca_host::PluginLibrary> m_library;
    vca_host::Ref<vek::sdk::metadata::Plugin> m_plugin;
    std::unique_ptr<vca_sim::SimulatedCamera> m_camera;
    vca_host::RecordingHandler m_handler;
    std::vector<ManagerPtr> m_managers; //< Released before the plugin.
};

} // namespace manager_test
