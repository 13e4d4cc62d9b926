#pragma once

// A packet of one event, made with one allocation: the event lives inside the packet and
// counts its references there, so that the event the host borrows through eventAt() lives
// exactly as long as the packet, whoever holds the last reference.

#include <cstdint>

#include <vek/sdk/metadata/common_event.h>
#include <vekpt/implements.h>

namespace vek::mediaserver_plugins::metadata::vca {

class EventPacket final: public vekpt::Implements<vekpt::Directly<vek::sdk::metadata::EventsMetadataPacket>,
                             vekpt::Indirectly<vek::sdk::metadata::MetadataPacket, vekpl::PluginInterface>>
{
public:
    EventPacket():
        m_event(this)
    {
    }

    // Filled before the packet is handed over.
    vek::sdk::metadata::CommonEvent& event() { return m_event; }
    void setTimestampUsec(std::int64_t timestampUsec) { m_timestampUsec = timestampUsec; }
    void setDurationUsec(std::int64_t durationUsec) { m_durationUsec = durationUsec; }

    std::int64_t timestampUsec() const override { return m_timestampUsec; }
    std::int64_t durationUsec() const override { return m_durationUsec; }
    int eventCount() const override { return 1; }
    vek::sdk::metadata::Event* eventAt(int index) const override
    {
        return index == 0 ? const_cast<InlineEvent*>(&m_event) : nullptr;
    }

private:
    class InlineEvent final: public vek::sdk::metadata::CommonEvent
    {
    public:
        explicit InlineEvent(EventPacket* packet):
            m_packet(packet)
        {
        }
        int addRef() override { return m_packet->addRef(); }
        int releaseRef() override { return m_packet->releaseRef(); }

    private:
        EventPacket* const m_packet;
    };

    ~EventPacket() override = default; //< By the last releaseRef only.

    InlineEvent m_event;
    std::int64_t m_timestampUsec = 0;
    std::int64_t m_durationUsec = 0;
};

} // namespace vek::mediaserver_plugins::metadata::vca
