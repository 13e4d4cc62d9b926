/*
 * Prints the library and function names to stderr, then aborts before any string is made.
 */
#include <vek/kit/print_prefix.h>

#include "standin.h"

VCA_STANDIN_MARKER(vek_kit)

std::string vek::kit::printPrefix(const char*)
{
    vca_standin::calledInstead("libvek_kit.so", "vek::kit::printPrefix");
}
