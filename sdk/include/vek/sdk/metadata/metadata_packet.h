#pragma once

// The read side of the metadata that a camera manager hands to the host.

#include <cstdint>

#include <vekpl/plugin_interface.h>

namespace vek::sdk::metadata {

// 47cf5e79-c657-4f6b-a5a8-bd942332d9ce
inline constexpr vekpl::VEK_GUID IID_MetadataPacket = {
    {0x47, 0xcf, 0x5e, 0x79, 0xc6, 0x57, 0x4f, 0x6b, 0xa5, 0xa8, 0xbd, 0x94, 0x23, 0x32, 0xd9, 0xce}};

class MetadataPacket: public vekpl::PluginInterface
{
public:
    // Microseconds since the Unix epoch.
    virtual std::int64_t timestampUsec() const = 0;
    // Microseconds; -1 when the packet has no duration.
    virtual std::int64_t durationUsec() const = 0;
};

} // namespace vek::sdk::metadata

template<>
struct vekpl::InterfaceId<vek::sdk::metadata::MetadataPacket>
{
    static constexpr const vekpl::VEK_GUID& value = vek::sdk::metadata::IID_MetadataPacket;
};

namespace vek::sdk::metadata {

// ff1497b4-255f-40f9-81b9-19033089aa7d
inline constexpr vekpl::VEK_GUID IID_Event = {
    {0xff, 0x14, 0x97, 0xb4, 0x25, 0x5f, 0x40, 0xf9, 0x81, 0xb9, 0x19, 0x03, 0x30, 0x89, 0xaa, 0x7d}};

// One analytics event. Texts are NUL-terminated UTF-8 owned by the event.
class Event: public vekpl::PluginInterface
{
public:
    virtual vekpl::VEK_GUID eventTypeId() const = 0;
    // Display text.
    virtual const char* caption() const = 0;
    // Second text.
    virtual const char* description() const = 0;
    virtual bool isActive() const = 0;
    virtual float confidence() const = 0;
};

} // namespace vek::sdk::metadata

template<>
struct vekpl::InterfaceId<vek::sdk::metadata::Event>
{
    static constexpr const vekpl::VEK_GUID& value = vek::sdk::metadata::IID_Event;
};

namespace vek::sdk::metadata {

// 3b18484c-cd48-4f76-9737-d4e3748ffc9d
inline constexpr vekpl::VEK_GUID IID_EventsMetadataPacket = {
    {0x3b, 0x18, 0x48, 0x4c, 0xcd, 0x48, 0x4f, 0x76, 0x97, 0x37, 0xd4, 0xe3, 0x74, 0x8f, 0xfc, 0x9d}};

// A packet of events, in the order they were added.
class EventsMetadataPacket: public MetadataPacket
{
public:
    virtual int eventCount() const = 0;
    // Borrowed: valid while the packet lives; null outside 0 .. eventCount() - 1.
    virtual Event* eventAt(int index) const = 0;
};

} // namespace vek::sdk::metadata

template<>
struct vekpl::InterfaceId<vek::sdk::metadata::EventsMetadataPacket>
{
    static constexpr const vekpl::VEK_GUID& value = vek::sdk::metadata::IID_EventsMetadataPacket;
};
