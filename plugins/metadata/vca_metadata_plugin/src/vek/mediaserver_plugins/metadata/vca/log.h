#pragma once

// The plugin's log statements: tag "vca_metadata_plugin", level 6, the kit's print prefix of
// the source file, then the pieces concatenated. Nothing is composed when the level is off.
//
// A statement's line is about what `vcaLogContext()` names where the statement stands: the
// function below names nothing; a class whose lines are about one camera (the manager)
// declares a member `std::string_view vcaLogContext() const`, which hides it in the class's
// own functions, so that its statements carry the camera without saying so.

#include <string>
#include <string_view>

#include <vek/kit/print_prefix.h>
#include <vek/utils/log.h>

namespace vek::mediaserver_plugins::metadata::vca {

inline constexpr int kLogLevel = 6;
inline constexpr const char* kLogTag = "vca_metadata_plugin";

inline std::string_view vcaLogContext()
{
    return {};
}

template<class... Pieces>
void logLine(std::string_view context, const char* sourcePath, const Pieces&... pieces)
{
    using namespace vek::utils::log;
    if (maxLevel() < kLogLevel)
        return;
    Logger* logger = getLogger(kLogTag);
    if (!logger->isToBeLogged(kLogLevel))
        return;
    std::string line = vek::kit::printPrefix(sourcePath);
    (line.append(toString(pieces)), ...);
    const ContextScope scope(context);
    logger->logForced(kLogLevel, kLogTag, line);
}

} // namespace vek::mediaserver_plugins::metadata::vca

// The level test comes first, so that no piece is even evaluated when the level is off.
#define VCA_LOG(...)                                                                                         \
    do                                                                                                       \
    {                                                                                                        \
        if (::vek::utils::log::maxLevel() >= ::vek::mediaserver_plugins::metadata::vca::kLogLevel)           \
            ::vek::mediaserver_plugins::metadata::vca::logLine(vcaLogContext(), __FILE__, __VA_ARGS__);      \
    } while (false)
