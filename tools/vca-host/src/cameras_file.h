#pragma once

// The cameras file of --cameras: a JSON array with one object per camera, {"url": ...,
// "user": ..., "passwordFile": ... or "passwordEnv": ..., "vendor": ... (default "CAP"),
// "name": ...}; "name" is shown beside the camera, "fault" (the simulated farm's) is ignored,
// any other member is an error. A regular file of at most 16 MiB.

#include <optional>
#include <string>
#include <vector>

namespace vca_host {

struct CameraEntry
{
    std::string url; //< As given, handed to the plugin.
    std::string shownUrl; //< The url without user information: what vca-host prints.
    std::string user;
    std::string password;
    std::string vendor = "CAP";
    std::string name; //< Informative; may be empty.
};

// How vca-host names the camera in what it prints: its url without user information and its
// name, made safe to print.
std::string cameraLabel(const CameraEntry& camera);

// The cameras of `path`, their passwords read; nullopt with `error` set (naming the file and
// the entry) when the file cannot be read, is not such an array, or an entry is unusable.
// `warnings` gets what is usable but unwise (a password file others can read).
std::optional<std::vector<CameraEntry>> readCamerasFile(
    const std::string& path, std::string* error, std::vector<std::string>* warnings = nullptr);

} // namespace vca_host
