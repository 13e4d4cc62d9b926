/*
 * Ends the process at a log level read, a logger lookup, a number's conversion to text or a timer
 * start, whichever comes first.
 */
#include <vek/utils/elapsed_timer_thread_safe.h>
#include <vek/utils/log.h>

#include "standin.h"

VCA_STANDIN_MARKER(vek_utils)

namespace vek::utils {

namespace log {

// The qualified name defines a function in a namespace not reopened here, so the header must
// already declare it.
int detail::readMaxLevel()
{
    vca_standin::calledInstead("libvek_utils.so", "vek::utils::log::detail::readMaxLevel");
}

Logger* getLogger(std::string_view)
{
    vca_standin::calledInstead("libvek_utils.so", "vek::utils::log::getLogger");
}

std::string toString(long long)
{
    vca_standin::calledInstead("libvek_utils.so", "vek::utils::log::toString");
}

} // namespace log

void ElapsedTimerThreadSafe::start()
{
    vca_standin::calledInstead("libvek_utils.so", "vek::utils::ElapsedTimerThreadSafe::start");
}

} // namespace vek::utils
