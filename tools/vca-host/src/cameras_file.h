#pragma once

// The cameras file of --cameras: a JSON array with one object per camera, {"url": ...,
// "user": ..., "passwordFile": ... or "passwordEnv": ..., "vendor": ... (default "CAP")};
// members it does not know (such as "name" and "fault" of the simulated farm) are ignored,
// "name" is shown beside the camera.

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
std::optional<std::vector<CameraEntry>> readCamerasFile(const std::string& path, std::string* error);

} // namespace vca_host
