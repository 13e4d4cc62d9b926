/*
 * Reduces a source path to its last component for labelling log lines.
 */
#include <vek/kit/print_prefix.h>

#include <string_view>

namespace vek::kit {

std::string printPrefix(const char* sourcePath)
{
    // A string_view must not be built from null, so null yields just ": ".
    std::string_view name = sourcePath ? sourcePath : "";
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string prefix(name);
    prefix.append(": ");
    return prefix;
}

} // namespace vek::kit
