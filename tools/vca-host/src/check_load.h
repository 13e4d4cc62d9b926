#pragma once

#include <string>

namespace vca_host {

// vca-host --check-load PATH: whether the plugin file can be loaded on this machine. Reads the
// file and every library it needs as the dynamic loader would find them (its RUNPATH with
// $ORIGIN, LD_LIBRARY_PATH, /etc/ld.so.conf and the system directories of the file's
// architecture), reports where each one is found, which are missing and which symbol versions
// the found ones lack, then loads the plugin when it is of this program's architecture.
// Exit status 0 when it loads (or, for another architecture, nothing is missing), 3 otherwise.
int runCheckLoad(const std::string& path);

// The version recorded in the plugin file, or "unknown" with the reason.
std::string pluginFileVersion(const std::string& path);

} // namespace vca_host
