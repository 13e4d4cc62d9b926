#pragma once

#include <string>

namespace vek::kit {

// The prefix of a log line written by the source file `sourcePath` (usually __FILE__):
// the file's name, a colon and a blank, as in "manager.cpp: ".
std::string printPrefix(const char* sourcePath);

} // namespace vek::kit
