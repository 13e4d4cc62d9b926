/*
 * Copies the sixteen bytes unchanged in either direction, with no field swapped.
 */
#include <vek/mediaserver_plugins/utils/uuid.h>

#include <cstring>

namespace vek::mediaserver_plugins::utils {

// Each copy takes its length from its destination, so equal sizes keep the source read in bounds.
static_assert(sizeof(vekpl::VEK_GUID::bytes) == std::tuple_size_v<RoUuid::Bytes>);

vekpl::VEK_GUID fromRoUuidToPluginGuid(const RoUuid& uuid)
{
    vekpl::VEK_GUID guid{};
    std::memcpy(guid.bytes, uuid.bytes().data(), sizeof(guid.bytes));
    return guid;
}

RoUuid fromPluginGuidToRoUuid(const vekpl::VEK_GUID& guid)
{
    RoUuid::Bytes bytes{};
    std::memcpy(bytes.data(), guid.bytes, bytes.size());
    return RoUuid(bytes);
}

} // namespace vek::mediaserver_plugins::utils
