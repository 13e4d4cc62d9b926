/*
 * Aborts on a UUID conversion; the message gives the function's name without its namespace.
 */
#include <vek/mediaserver_plugins/utils/uuid.h>

#include "standin.h"

VCA_STANDIN_MARKER(vek_plugin_utils)

vekpl::VEK_GUID vek::mediaserver_plugins::utils::fromRoUuidToPluginGuid(const RoUuid&)
{
    vca_standin::calledInstead("libvek_plugin_utils.so", "fromRoUuidToPluginGuid");
}
