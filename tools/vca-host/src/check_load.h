#pragma once

#include <string>

namespace vca_host {

// vca-host --check-load PATH: whether the plugin file can be loaded on this machine, found out
// in child processes that have loaded nothing of vca-host's (vca-host itself has Qt and libcurl
// loaded, which would hide a missing or wrong copy of them):
//   the trace: the dynamic loader of the plugin's architecture lists every library as it finds
//     them (RPATH, LD_LIBRARY_PATH, RUNPATH with $ORIGIN, hardware-capability directories, the
//     cache and the system directories), every symbol version it lacks and every symbol it
//     cannot bind, without running any code of the plugin;
//   the load: lib/vca-tools/vca-load-probe, which has only the C library loaded, dlopens the
//     plugin and looks up its entry point, running its initialisation and unloading it. Only
//     when the probe is of the plugin's architecture; else the result says what is unproven.
// `json`: one JSON object per line, one per library and a verdict.
// Exit status 0 when it can be loaded, 3 otherwise.
int runCheckLoad(const std::string& path, bool json = false);

// The version recorded in the plugin file, or "unknown" with the reason.
std::string pluginFileVersion(const std::string& path);

} // namespace vca_host
