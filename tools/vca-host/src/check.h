#pragma once

#include "options.h"
#include "output.h"

namespace vca_host {

// Runs the plugin's own camera-control commands against the camera step by step, printing
// one line per step with its outcome and, on failure, the likely cause. Changes on the
// camera only what the plugin's start changes. Returns the exit status: 0 when every step
// passed, 1 otherwise.
int runCheck(const Options& options, const Output& output);

} // namespace vca_host
