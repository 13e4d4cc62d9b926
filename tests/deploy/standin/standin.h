#pragma once

// The libraries a media server ships under the names of ours (libvek_utils.so and the others),
// with other insides: each defines some functions of our headers, with the same symbols, that
// end the process when called. A plugin that resolves any of its own code against the host's
// libraries calls one of them, or fails to load for a symbol they lack.

#include <cstdio>
#include <cstdlib>

#define VCA_STANDIN_MARKER(library)                                                                          \
    extern "C" const char* vca_standin_##library()                                                           \
    {                                                                                                        \
        return "stand-in lib" #library ".so";                                                                \
    }

namespace vca_standin {

[[noreturn]] inline void calledInstead(const char* library, const char* function)
{
    std::fprintf(stderr,
        "the host's own %s ran %s: the plugin resolved its own code against a library of the host "
        "with the same name\n",
        library, function);
    std::abort();
}

} // namespace vca_standin
