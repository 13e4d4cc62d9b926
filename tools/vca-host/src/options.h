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
    std::string logPath; //< Empty: a file of the run in the current directory.
    std::optional<int> logLevel;
    bool manifestOnly = false;
    bool json = false;
    bool check = false;
    std::string checkLoadPath; //< --check-load: check this plugin file and exit.
    double churnFraction = 0.0; //< --churn: this part of the started cameras is restarted...
    int churnSeconds = 60; //< ... every this many seconds.
    int startThreads = 100'000; //< Host threads that start cameras at once, at most: one per camera.
    bool help = false;
    std::vector<std::string> warnings; //< To be printed (e.g. a password file others can read).
};

// Parses the command line and the password sources; nullopt with `error` set on bad usage.
std::optional<Options> parseOptions(int argc, char** argv, std::string* error);

// Whether a URL with a scheme has a host and a valid port; `error` says what is wrong, without
// the URL's user information.
bool checkUrl(const std::string& url, std::string* error);
// Whether the URL carries "user:password@".
bool hasUserInfo(const std::string& url);

extern const char* const kUsage;

} // namespace vca_host
