#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vca_host {

struct Options
{
    std::string url;
    std::string camerasFile; //< --cameras: many cameras, read by readCamerasFile.
    std::string vendor = "CAP";
    std::string user;
    std::string password; //< From VCA_PASSWORD or --password-file only.
    bool allEvents = true;
    std::vector<std::string> events; //< Event type identifiers, when not all.
    std::optional<int> seconds;
    std::string pluginPath;
    std::string logPath = "-";
    std::optional<int> logLevel;
    bool manifestOnly = false;
    bool json = false;
    bool check = false;
    std::string checkLoadPath; //< --check-load: check this plugin file and exit.
    double churnFraction = 0.0; //< --churn: this part of the started cameras is restarted...
    int churnSeconds = 60; //< ... every this many seconds.
    bool help = false;
};

// Parses the command line and the password sources; nullopt with `error` set on bad usage.
std::optional<Options> parseOptions(int argc, char** argv, std::string* error);

// The first line of `path` without its line end (the rule of --password-file); false when the
// file cannot be read.
bool readPasswordFile(const std::string& path, std::string* password);

extern const char* const kUsage;

} // namespace vca_host
