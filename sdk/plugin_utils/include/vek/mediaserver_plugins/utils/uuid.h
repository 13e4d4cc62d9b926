#pragma once

// Conversions between the host's 16-byte identifiers and RoUuid. The GUID's bytes are the
// UUID's bytes in text order, so "D16B2CFB-..." gives the bytes d1 6b 2c fb ...

#include <vek/fusion/ro_uuid.h>
#include <vekpl/plugin_interface.h>

namespace vek::mediaserver_plugins::utils {

vekpl::VEK_GUID fromRoUuidToPluginGuid(const RoUuid& uuid);
RoUuid fromPluginGuidToRoUuid(const vekpl::VEK_GUID& guid);

} // namespace vek::mediaserver_plugins::utils
