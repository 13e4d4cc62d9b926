#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vca_host {

struct Options
{
    std::string url;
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
    bool help = false;
};

// Parses the command line and the password sources; nullopt with `error` set on bad usage.
std::optional<Options> parseOptions(int argc, char** argv, std::string* error);

extern const char* const kUsage;

} // namespace vca_host
