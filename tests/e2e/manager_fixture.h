#pragma once

// A host for the camera manager tests: the built plugin loaded with dlopen, a simulated
// camera on loopback, a recording handler and the captured log.

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vca_host/support.h>
#include <vca_sim/simulated_camera.h>
#include <vek/sdk/metadata/plugin.h>

namespace manager_test {

using namespace std::chrono_literals;

// Generous bounds for conditions that are awaited; never reached in a passing run.
inline constexpr auto kWait = 10s;

// The event types of the built-in manifest.
inline constexpr const char* kMotionId = "d16b2cfb-4dca-4081-acb9-f4b454c6873f"; //< "md"
inline constexpr const char* kVcaId = "93f513de-41dd-4b4f-8623-e93d88b35174"; //< "vca"
inline constexpr const char* kFaceId = "0d5f107b-fc5e-47c2-917c-be54795bf9d0"; //< "fd"

vekpl::VEK_GUID guidFromText(const std::string& text);

// The development variant of the plugin, dev/libvca_metadata_plugin.so of the build: the same
// code as the deployed file, linked against lib/, so that the log capture of this process sees
// its lines.
std::string developmentPluginPath();

// Rule 0 enabled with notification off, rule 1 enabled with notification on, rule 2 disabled.
std::vector<vca_sim::Rule> defaultRules();

// A message with the given body text after the header: "DOOFTEN\0" and `sizeText` NUL padded
// to 20 bytes (the real total size when `sizeText` is empty).
std::string rawMessage(const std::string& body, const std::string& sizeText = {});
// A body with the usual fields before and after "type".
std::string messageBody(const std::string& type);

// Releases a host reference when it goes.
struct Releaser
{
    void operator()(vekpl::PluginInterface* object) const
    {
        if (object)
            object->releaseRef();
    }
};
using ManagerPtr = std::unique_ptr<vek::sdk::metadata::CameraManager, Releaser>;

class ManagerTest: public ::testing::Test
{
protected:
    ManagerTest();
    ~ManagerTest() override;
    void TearDown() override; //< Shows the captured log when the test failed.

    // Starts the camera with `rules`, and loads the plugin (after `workingDirectory` becomes
    // current when given, so that an external manifest there is read).
    void startCamera(std::vector<vca_sim::Rule> rules = defaultRules());
    void loadPlugin(const std::string& workingDirectory = {});
    // For the simulated camera, or for the camera URL given.
    ManagerPtr obtainManager(const std::string& cameraUrl = {});
    vek::sdk::Error start(vek::sdk::metadata::CameraManager* manager, const std::vector<std::string>& typeIds,
        vek::sdk::metadata::MetadataHandler* handler = nullptr);

    // Waits for the first connection of the manager, for the "established" line.
    void waitConnected(int acceptedCount = 1);

    // Lines that match `pattern` (std::regex, searched in the line).
    std::size_t countMatching(const std::string& pattern) const;
    bool waitForMatching(
        const std::string& pattern, std::size_t count, std::chrono::milliseconds timeout) const;
    // Active flags and descriptions ("md", ...) of the recorded packets, e.g. "+md", "-md".
    std::vector<std::string> packetSummary() const;

    vca_host::LogCapture m_log; //< First, so that it sees everything and goes last.
    std::unique_ptr<vca_host::PluginLibrary> m_library;
    vek::sdk::metadata::Plugin* m_plugin = nullptr;
    std::unique_ptr<vca_sim::SimulatedCamera> m_camera;
    vca_host::RecordingHandler m_handler;
    std::vector<ManagerPtr> m_managers; //< Released before the plugin.
};

} // namespace manager_test
