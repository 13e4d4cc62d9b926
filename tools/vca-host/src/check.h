#pragma once

#include <string>
#include <string_view>

#include "options.h"
#include "output.h"

namespace vca_host {

// Runs the plugin's own camera-setup sequence against the camera step by step, then connects
// to its notification port and reads the stream for up to a heartbeat interval and a margin,
// printing one line per step (with --json one object: step, ok, cause, detail, ms) and a
// closing verdict. Changes on the camera only what the plugin's start changes, and says what.
// Returns the exit status: 0 only for a camera that would give events, 1 otherwise.
int runCheck(const Options& options, const Output& output);

// Text from a camera made safe to print: control characters, DEL, C1 controls and the
// bidirectional-text controls (U+202A to U+202E, U+2066 to U+2069) as \xHH or \uHHHH, bytes
// that are not UTF-8 as \xHH.
std::string escapeForTerminal(std::string_view text);
// `text` as a JSON string, quotes included, with the same characters as \u escapes.
std::string escapeForJson(std::string_view text);

} // namespace vca_host
