#pragma once

// Turns the plugin's log statements on (level 6) with a sink that drops every line, so that a
// fuzz target composes each line, as a server that logs at that level does, without writing.

namespace vca_fuzz {

void composeLogLinesWithoutWriting();

} // namespace vca_fuzz
