/*
 * Implements the stock event and packet: setters store copies, and getters return them or pointers
 * into them. The packet is the owner of one reference to each event added, which it gives up in
 * its destructor; eventAt lends the event without counting.
 */
#include <vek/sdk/metadata/common_event.h>

namespace vek::sdk::metadata {

CommonEvent::CommonEvent() = default;

CommonEvent::~CommonEvent() = default;

vekpl::VEK_GUID CommonEvent::eventTypeId() const
{
    return m_eventTypeId;
}

const char* CommonEvent::caption() const
{
    return m_caption.c_str();
}

const char* CommonEvent::description() const
{
    return m_description.c_str();
}

bool CommonEvent::isActive() const
{
    return m_isActive;
}

float CommonEvent::confidence() const
{
    return m_confidence;
}

void CommonEvent::setEventTypeId(const vekpl::VEK_GUID& eventTypeId)
{
    m_eventTypeId = eventTypeId;
}

void CommonEvent::setCaption(const std::string& caption)
{
    m_caption = caption;
}

void CommonEvent::setDescription(const std::string& description)
{
    m_description = description;
}

void CommonEvent::setIsActive(bool isActive)
{
    m_isActive = isActive;
}

void CommonEvent::setConfidence(float confidence)
{
    m_confidence = confidence;
}

CommonEventMetadataPacket::CommonEventMetadataPacket() = default;

CommonEventMetadataPacket::~CommonEventMetadataPacket()
{
    // Drops only the packet's own reference: an event that someone else still holds lives on.
    for (CommonEvent* event: m_events)
        event->releaseRef();
}

std::int64_t CommonEventMetadataPacket::timestampUsec() const
{
    return m_timestampUsec;
}

std::int64_t CommonEventMetadataPacket::durationUsec() const
{
    return m_durationUsec;
}

int CommonEventMetadataPacket::eventCount() const
{
    return static_cast<int>(m_events.size());
}

Event* CommonEventMetadataPacket::eventAt(int index) const
{
    // The sign is tested first, because -1 cast to size_t would become a huge value. With two
    // events, indexes 0 and 1 pass and 2 gives null.
    if (index < 0 || static_cast<std::size_t>(index) >= m_events.size())
        return nullptr;
    return m_events[static_cast<std::size_t>(index)];
}

void CommonEventMetadataPacket::addEvent(CommonEvent* event)
{
    // A null event would make eventAt hand the host a null inside the counted range.
    if (!event)
        return;
    // No addRef here: the caller's reference becomes the packet's, so the caller must not release
    // it as well.
    m_events.push_back(event);
}

void CommonEventMetadataPacket::setTimestampUsec(std::int64_t timestampUsec)
{
    m_timestampUsec = timestampUsec;
}

void CommonEventMetadataPacket::setDurationUsec(std::int64_t durationUsec)
{
    m_durationUsec = durationUsec;
}

} // namespace vek::sdk::metadata
