#pragma once

// The command line of vca-camera-sim, read without side effects: bad usage comes back as an
// error text, never as an exit from inside the parser.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vca_sim/camera_config.h"
#include "vca_sim/farm.h"

namespace vca_sim::cli {

struct Options
{
    bool help = false;
    std::optional<std::string> configPath;
    std::optional<std::string> bind;
    std::optional<std::uint16_t> httpPort;
    std::optional<std::uint16_t> notificationPort;
    std::optional<AuthScheme> auth;
    std::optional<std::string> user;
    std::optional<std::string> passwordFile; //< Where the camera's password is written.
    bool scene = false;
    bool interactive = false;
    bool quiet = false;
    // The farm.
    std::optional<int> cameras;
    std::optional<std::uint16_t> basePort;
    std::optional<std::vector<FaultShare>> faults;
    std::optional<int> ioThreads;
    std::optional<std::string> camerasFile;
    std::optional<int> slowDelayMs;
};

// Nullopt with `error` set on bad usage (exit status 2).
std::optional<Options> parseOptions(int argc, const char* const* argv, std::string* error);

// The farm's settings: the configuration file's "farm" section (`fromFile`, may be empty)
// with the options over it. Nullopt with `error` set when they do not fit together (exit
// status 2); settings with 0 cameras for a single camera.
std::optional<FarmSettings> farmSettings(const Options& options, FarmSettings fromFile, std::string* error);

extern const char* const kUsage;

} // namespace vca_sim::cli
