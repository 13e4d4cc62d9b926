// The one-allocation event packet, through the interfaces the host sees: the event inside
// counts its references in the packet, so references taken through the event keep the packet
// alive and the last one of either frees both (AddressSanitizer reports a double or missing
// free).

#include <vek/mediaserver_plugins/metadata/vca/event_packet.h>

#include <cstring>

#include <gtest/gtest.h>

namespace vek::mediaserver_plugins::metadata::vca {
namespace {

using vek::sdk::metadata::Event;
using vek::sdk::metadata::EventsMetadataPacket;

TEST(EventPacket, HoldsOneEventThatLivesAsLongAsThePacket)
{
    auto* packet = new EventPacket();
    packet->event().setCaption("a caption longer than any small-string buffer");
    packet->event().setDescription("md");
    packet->event().setIsActive(true);
    packet->setTimestampUsec(42);
    packet->setDurationUsec(-1);

    vekpl::PluginInterface* asInterface = packet;
    auto* events = static_cast<EventsMetadataPacket*>(
        asInterface->queryInterface(vek::sdk::metadata::IID_EventsMetadataPacket));
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->eventCount(), 1);
    EXPECT_EQ(events->eventAt(1), nullptr);
    EXPECT_EQ(events->eventAt(-1), nullptr);
    EXPECT_EQ(events->timestampUsec(), 42);
    EXPECT_EQ(events->durationUsec(), -1);

    // A reference taken through the borrowed event is one of the packet's.
    auto* event = static_cast<Event*>(events->eventAt(0)->queryInterface(vek::sdk::metadata::IID_Event));
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->description(), "md");
    EXPECT_TRUE(event->isActive());
    EXPECT_EQ(events->releaseRef(), 2) << "the event's reference was not counted in the packet";
    EXPECT_EQ(packet->releaseRef(), 1);
    // The packet's own references are gone; the event's keeps both.
    EXPECT_STREQ(event->caption(), "a caption longer than any small-string buffer");
    EXPECT_EQ(event->releaseRef(), 0);
}

} // namespace
} // namespace vek::mediaserver_plugins::metadata::vca
