#pragma once

#include <string>

namespace vek::network {

// The network library's process-wide set-up (libcurl's among it). Calls nest: the library is
// usable while any init is outstanding; each init is matched by one deinit. Any thread.
class SocketGlobals
{
public:
    static void init(int initializationFlags = 0, const std::string& customInit = {});
    static void deinit();
};

} // namespace vek::network
