#pragma once

// A farm of simulated cameras in one process on a few shared I/O threads, each camera with its
// own ports and one fault of a chosen mix, and the cameras file that tells a host where they are.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vca_sim/camera_config.h"
#include "vca_sim/io_threads.h"
#include "vca_sim/simulated_camera.h"

namespace vca_sim {

enum class FarmFault
{
    none, //< A healthy camera.
    refuse, //< The notification port refuses connections.
    reset, //< Every notification connection is reset a second after it was accepted.
    silent, //< Accepts notification connections and sends nothing, heartbeats included.
    garbage, //< Sends bytes that are not messages in place of every message.
    slow, //< Every CGI answer's head comes after the farm's slow delay.
    basic, //< Basic authentication only.
    wrongPassword, //< The password file given out holds a wrong password.
    // CGI descriptions over 1 MiB each, and messages that declare more than 4096 bytes.
    oversize,
};

constexpr FarmFault kFarmFaults[] = {FarmFault::none, FarmFault::refuse, FarmFault::reset, FarmFault::silent,
    FarmFault::garbage, FarmFault::slow, FarmFault::basic, FarmFault::wrongPassword, FarmFault::oversize};

const char* faultName(FarmFault fault); //< "none", "refuse", ..., "wrong-password", "oversize"
std::optional<FarmFault> faultFromName(std::string_view name);

// One item of a fault mix: a number of cameras, or a percentage of them.
struct FaultShare
{
    FarmFault fault = FarmFault::none;
    int count = 0;
    std::optional<double> percent; //< When set, count is ignored.
};

// Reads "refuse=10%,wrong-password=2,slow=1.5%"; nullopt with `error` set on a bad item.
std::optional<std::vector<FaultShare>> parseFaultMix(std::string_view text, std::string* error);

// The fault of each of `cameras` cameras: each share's cameras (percentages rounded to the
// nearest whole camera) spread evenly over the farm, healthy ones in between. Nullopt with
// `error` set when the shares ask for more cameras than there are.
std::optional<std::vector<FarmFault>> assignFaults(
    int cameras, const std::vector<FaultShare>& mix, std::string* error);

struct FarmSettings
{
    int cameras = 0;
    std::uint16_t basePort = 0; //< 0: system-chosen ports; else camera i has P+2i and P+2i+1.
    int ioThreads = 4;
    std::vector<FaultShare> faults;
    std::chrono::milliseconds slowDelay{3000};
    std::string camerasFile;
};

// The "farm" object of a configuration file; nullopt with `error` set when it is malformed,
// and settings with 0 cameras when the file has none.
std::optional<FarmSettings> readFarmSection(const std::string& path, std::string* error);

// Descriptors: what `cameras` cameras need (two servers and two connections each, and some
// for the process), the limit (raised to the hard limit first) and how many cameras fit it.
struct DescriptorBudget
{
    long needed = 0;
    long limit = 0;
    int camerasThatFit = 0;
};
DescriptorBudget checkDescriptors(int cameras);

struct FarmCamera
{
    std::string name; //< "cam-0007"
    FarmFault fault = FarmFault::none;
    std::string givenPassword; //< What the password file holds (wrong for wrong-password).
    std::string passwordFile; //< Absolute path, once the cameras file is written.
    std::unique_ptr<SimulatedCamera> camera;
};

class Farm
{
public:
    // Every camera is made of `base` (rules, authentication, user, password if any, heartbeat,
    // bind address) with its own ports, name and fault. Without a password in `base`, each
    // camera gets a password of its own.
    Farm(const CameraConfig& base, const FarmSettings& settings);
    ~Farm(); //< Stops the cameras.

    // Starts every camera and applies its fault; false with `error` set at the first camera
    // that cannot start (the others are stopped again).
    bool start(std::string* error);
    void stop();

    // Writes the cameras file (a JSON array, one object per camera: url, user, passwordFile,
    // vendor, name, fault) and, in the directory "<file name without .json>-passwords" beside
    // it, one password file per camera (mode 0600). The file is replaced whole, by a rename.
    bool writeCamerasFile(const std::string& path, std::string* error);

    // One step of the scene: "md" rules fire on every camera, the others on every 4th step.
    // Queued, not awaited.
    void fireScene(int step);

    // Called with "<name>: <line>" for every line of every camera. Set it before start().
    void setLog(std::function<void(const std::string&)> log);

    std::vector<FarmCamera>& cameras() { return m_cameras; }
    int ioThreadCount() const { return m_threads->size(); }

private:
    std::shared_ptr<IoThreads> m_threads;
    std::vector<FarmCamera> m_cameras;
    std::string m_user;
};

} // namespace vca_sim
