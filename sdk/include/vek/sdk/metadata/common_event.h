/*
 * Concrete, settable versions of the host's read-only event and packet interfaces. A producer
 * creates them with new, fills them through the setters, adds events to a packet and hands the
 * packet on; the last releaseRef destroys it. Only the reference count is atomic, so the fields
 * must be filled before another thread reads them.
 */
#pragma once

// The SDK's ready-made event and event packet. Both are created with one reference.

#include <cstdint>
#include <string>
#include <vector>

#include <vek/sdk/metadata/metadata_packet.h>
#include <vekpt/implements.h>

namespace vek::sdk::metadata {

class CommonEvent: public vekpt::Implements<vekpt::Directly<Event>, vekpt::Indirectly<vekpl::PluginInterface>>
{
public:
    CommonEvent();
    ~CommonEvent() override;

    vekpl::VEK_GUID eventTypeId() const override;
    // The pointer is into the stored string, so it lasts until the next setCaption or the event's
    // end.
    const char* caption() const override;
    const char* description() const override;
    bool isActive() const override;
    float confidence() const override;

    void setEventTypeId(const vekpl::VEK_GUID& eventTypeId);
    void setCaption(const std::string& caption);
    void setDescription(const std::string& description);
    void setIsActive(bool isActive);
    void setConfidence(float confidence);

private:
    vekpl::VEK_GUID m_eventTypeId{};
    std::string m_caption;
    std::string m_description;
    bool m_isActive = false;
    float m_confidence = 0.0F;
};

class CommonEventMetadataPacket: public vekpt::Implements<vekpt::Directly<EventsMetadataPacket>,
                                     vekpt::Indirectly<MetadataPacket, vekpl::PluginInterface>>
{
public:
    CommonEventMetadataPacket();
    ~CommonEventMetadataPacket() override; //< Releases the events it holds.

    std::int64_t timestampUsec() const override;
    std::int64_t durationUsec() const override;
    int eventCount() const override;
    Event* eventAt(int index) const override;

    // Takes over the caller's reference to `event`.
    void addEvent(CommonEvent* event);
    void setTimestampUsec(std::int64_t timestampUsec);
    void setDurationUsec(std::int64_t durationUsec);

private:
    // One owned reference per entry, never null.
    std::vector<CommonEvent*> m_events;
    std::int64_t m_timestampUsec = 0;
    // Starts at 0; a packet without a duration must be given -1 explicitly.
    std::int64_t m_durationUsec = 0;
};

} // namespace vek::sdk::metadata
