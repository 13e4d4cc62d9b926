/*
 * Tests of UUID parsing and printing, the GUID conversions, the ready-made event and packet, and
 * the queryInterface template. Reference counts are checked through the values that addRef and
 * releaseRef return, and destruction through subclasses that raise a counter in the test. Objects
 * are created with new and never deleted directly, because the release that brings the count to 0
 * does it. Expected identifiers are written as text and compared after conversion, so the
 * conversion tests support the identifier tests.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <vek/fusion/ro_uuid.h>
#include <vek/mediaserver_plugins/utils/uuid.h>
#include <vek/sdk/metadata/common_event.h>
#include <vek/sdk/metadata/plugin.h>
#include <vekpl/plugin.h>
#include <vekpt/implements.h>

namespace {

using vek::RoUuid;
using namespace vek::sdk::metadata;
using vek::mediaserver_plugins::utils::fromPluginGuidToRoUuid;
using vek::mediaserver_plugins::utils::fromRoUuidToPluginGuid;

// The bytes of D16B2CFB-4DCA-4081-ACB9-F4B454C6873F, read from left to right.
constexpr RoUuid::Bytes kSampleBytes = {
    0xd1, 0x6b, 0x2c, 0xfb, 0x4d, 0xca, 0x40, 0x81, 0xac, 0xb9, 0xf4, 0xb4, 0x54, 0xc6, 0x87, 0x3f};

TEST(RoUuid, AcceptsEveryWrittenForm)
{
    struct Case
    {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F", "upper case"},
        {"d16b2cfb-4dca-4081-acb9-f4b454c6873f", "lower case"},
        {"d16B2cFb-4DcA-4081-aCb9-F4b454c6873F", "mixed case"},
        {"{D16B2CFB-4DCA-4081-ACB9-F4B454C6873F}", "braces, upper case"},
        {"{d16b2cfb-4dca-4081-acb9-f4b454c6873f}", "braces, lower case"},
    };
    for (const Case& c: cases)
    {
        // Starts at the opposite of the expected result, so a parser that never writes the flag
        // fails the test.
        bool ok = false;
        EXPECT_EQ(RoUuid::fromString(std::string_view(c.text), &ok), RoUuid(kSampleBytes)) << c.reason;
        EXPECT_TRUE(ok) << c.reason;
        ok = false;
        // The QString overload gets the same texts, so the two parsers cannot drift apart.
        EXPECT_EQ(RoUuid::fromString(QString::fromLatin1(c.text), &ok), RoUuid(kSampleBytes))
            << c.reason << " (QString)";
        EXPECT_TRUE(ok) << c.reason << " (QString)";
    }

    bool ok = false;
    // Nil has the same value as a failed parse, so only the flag tells the two apart.
    const RoUuid nil = RoUuid::fromString(std::string_view("00000000-0000-0000-0000-000000000000"), &ok);
    EXPECT_TRUE(ok) << "the nil UUID is well-formed";
    EXPECT_TRUE(nil.isNull());
    EXPECT_FALSE(RoUuid(kSampleBytes).isNull());
}

TEST(RoUuid, RejectsAnythingElseAsNull)
{
    struct Case
    {
        // A std::string and not a char pointer, because two of the rows contain a zero byte and
        // need their length kept.
        std::string text;
        const char* reason;
    };
    // Each row breaks one rule of the accepted form. Several keep the usual 36 characters, such as
    // the moved dash and the wrong separator, so a check of the length alone would let them
    // through.
    const Case cases[] = {
        {"", "empty"},
        {"D16B2CFB-4DCA-4081-ACB9", "groups missing"},
        {"D16B2CFB-4DCA-4081-F4B454C6873F", "one group missing"},
        {"D16B2CFB4DCA4081ACB9F4B454C6873F", "no dashes"},
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F0", "one digit too many"},
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873", "one digit too few"},
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F ", "trailing blank"},
        {" D16B2CFB-4DCA-4081-ACB9-F4B454C6873F", "leading blank"},
        {"{D16B2CFB-4DCA-4081-ACB9-F4B454C6873F", "opening brace only"},
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F}", "closing brace only"},
        {"{{D16B2CFB-4DCA-4081-ACB9-F4B454C6873F}}", "two pairs of braces"},
        {"}D16B2CFB-4DCA-4081-ACB9-F4B454C6873F{", "braces reversed"},
        {"(D16B2CFB-4DCA-4081-ACB9-F4B454C6873F)", "parentheses"},
        {"G16B2CFB-4DCA-4081-ACB9-F4B454C6873F", "non-hex digit"},
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873 ", "blank in place of a digit"},
        {"D16B2CF-B4DCA-4081-ACB9-F4B454C6873F", "dash moved"},
        {"D16B2CFB_4DCA_4081_ACB9_F4B454C6873F", "wrong separator"},
        {"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F-", "extra dash"},
        {"+16B2CFB-4DCA-4081-ACB9-F4B454C6873F", "sign"},
        {std::string("D16B2CFB-4DCA-4081-ACB9-F4B454C6873F\0", 37), "trailing zero byte"},
        {std::string("D16B2CFB-4DCA-4081-ACB9-F4B454C687\0F", 36), "zero byte in place of a digit"},
    };
    for (const Case& c: cases)
    {
        // Preset to true, so the parser has to clear it on failure.
        bool ok = true;
        EXPECT_TRUE(RoUuid::fromString(std::string_view(c.text), &ok).isNull()) << c.reason;
        EXPECT_FALSE(ok) << c.reason;
        ok = true;
        // The size is passed explicitly; without it the conversion would stop at the zero byte,
        // and the row with 37 bytes would become a valid 36-character UUID.
        EXPECT_TRUE(
            RoUuid::fromString(QString::fromLatin1(c.text.data(), static_cast<int>(c.text.size())), &ok)
                .isNull())
            << c.reason << " (QString)";
        EXPECT_FALSE(ok) << c.reason << " (QString)";
    }

    // The literal below is split after its escapes because a hex escape takes in every hex digit
    // that follows, and the text goes on with 16B2. The result still has 36 characters, so the
    // length cannot be what rejects it.
    bool ok = true;
    // U+FF11, a full-width digit one.
    EXPECT_TRUE(RoUuid::fromString(QString::fromUtf8("\xef\xbc\x91"
                                                     "16B2CFB-4DCA-4081-ACB9-F4B454C6873F"),
        &ok)
                    .isNull());
    EXPECT_FALSE(ok) << "non-Latin-1 character";
    // Called without the flag to show that the parser copes when the caller does not ask for it.
    EXPECT_FALSE(RoUuid::fromString(std::string_view("D16B2CFB-4DCA-4081-ACB9-F4B454C6873F")).isNull())
        << "ok may be omitted";
}

TEST(RoUuid, TextFormsAreLowerCaseAndRoundTrip)
{
    const RoUuid uuid(kSampleBytes);
    // The plain text forms carry braces and the simple form does not; letters come out in lower
    // case whatever the input was.
    EXPECT_EQ(uuid.toStdString(), "{d16b2cfb-4dca-4081-acb9-f4b454c6873f}");
    EXPECT_EQ(uuid.toString(), QString("{d16b2cfb-4dca-4081-acb9-f4b454c6873f}"));
    EXPECT_EQ(uuid.toSimpleStdString(), "d16b2cfb-4dca-4081-acb9-f4b454c6873f");
    EXPECT_EQ(RoUuid().toStdString(), "{00000000-0000-0000-0000-000000000000}");

    // This value uses all sixteen hex digits and has bytes such as 01, which would lose a digit if
    // printed without zero padding.
    const RoUuid other = RoUuid::fromString(std::string_view("0123abcd-ef01-2345-6789-abcdef012345"));
    EXPECT_EQ(RoUuid::fromString(other.toStdString()), other);
    EXPECT_EQ(RoUuid::fromString(other.toString()), other);
    EXPECT_EQ(RoUuid::fromString(other.toSimpleStdString()), other);
    // Guards against an equality that holds for everything, which would make the round-trip checks
    // above pass for nothing.
    EXPECT_NE(other, uuid);
}

TEST(GuidConversion, GuidBytesAreTheUuidBytesInTextOrder)
{
    const RoUuid uuid = RoUuid::fromString(std::string_view("D16B2CFB-4DCA-4081-ACB9-F4B454C6873F"));
    const vekpl::VEK_GUID guid = fromRoUuidToPluginGuid(uuid);
    EXPECT_EQ(guid.bytes[0], 0xd1);
    // If the first field were stored as a little-endian integer, the bytes would begin fb 2c 6b d1
    // instead of d1 6b 2c fb.
    EXPECT_EQ(std::memcmp(guid.bytes, kSampleBytes.data(), sizeof(guid.bytes)), 0)
        << "no field of the UUID is byte-swapped";
    EXPECT_EQ(fromPluginGuidToRoUuid(guid), uuid);

    // The interface identifiers are written in the headers in both forms; they must agree.
    EXPECT_EQ(fromPluginGuidToRoUuid(IID_Event).toSimpleStdString(), "ff1497b4-255f-40f9-81b9-19033089aa7d");
    // The opposite direction from the check above: text to GUID, compared with the header's byte
    // list.
    EXPECT_EQ(
        fromRoUuidToPluginGuid(RoUuid::fromString(std::string_view("3b18484c-cd48-4f76-9737-d4e3748ffc9d"))),
        IID_EventsMetadataPacket);

    // The null value maps to sixteen zero bytes and back, so "no identifier" survives the
    // conversion.
    EXPECT_TRUE(fromPluginGuidToRoUuid(vekpl::VEK_GUID{}).isNull());
    EXPECT_EQ(fromRoUuidToPluginGuid(RoUuid()), vekpl::VEK_GUID{});
}

// Counts its destruction, so that tests see who released it.
class TrackedEvent: public CommonEvent
{
public:
    explicit TrackedEvent(int* destroyed):
        m_destroyed(destroyed)
    {
    }
    // Runs on the final releaseRef, which deletes through a base pointer; the virtual destructor
    // is what leads here.
    ~TrackedEvent() override { ++*m_destroyed; }

private:
    // Borrowed from the test, so the counter must outlive the event.
    int* m_destroyed;
};

// Does for packets what TrackedEvent does for events. Its destructor body runs before the base
// destructor, so the packet is counted before it releases its events.
class TrackedPacket: public CommonEventMetadataPacket
{
public:
    explicit TrackedPacket(int* destroyed):
        m_destroyed(destroyed)
    {
    }
    ~TrackedPacket() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

TEST(CommonEvent, ReadsBackThroughTheEventInterface)
{
    auto* event = new CommonEvent();
    const vekpl::VEK_GUID typeId = fromRoUuidToPluginGuid(RoUuid(kSampleBytes));
    event->setEventTypeId(typeId);
    event->setCaption("Line crossing \xe2\x86\x92 entrance");
    event->setIsActive(true);
    event->setConfidence(1.0F);
    event->setDescription("linecrossing");

    // The result is a void pointer, so it must be cast to the very interface that was asked for.
    // The count is now 2.
    auto* read = static_cast<Event*>(event->queryInterface(IID_Event));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->eventTypeId(), typeId);
    EXPECT_STREQ(read->caption(), "Line crossing \xe2\x86\x92 entrance");
    EXPECT_STREQ(read->description(), "linecrossing");
    EXPECT_TRUE(read->isActive());
    EXPECT_EQ(read->confidence(), 1.0F);

    // `read` and `event` are the same object, not a snapshot, so the change shows through the
    // interface.
    event->setIsActive(false);
    EXPECT_FALSE(read->isActive());
    EXPECT_EQ(read->releaseRef(), 1) << "queryInterface added one reference";
    // The creator's reference is the last one, and this call destroys the event.
    EXPECT_EQ(event->releaseRef(), 0);
}

TEST(CommonEvent, QueryInterfaceAnswersItsOwnChainOnly)
{
    struct Case
    {
        const vekpl::VEK_GUID* id;
        bool forEvent;
        bool forPacket;
        const char* name;
    };
    // The root is answered by both objects, while each of the other metadata identifiers belongs
    // to one chain only. The last row is known to neither.
    const Case cases[] = {
        {&vekpl::IID_PluginInterface, true, true, "PluginInterface"},
        {&IID_Event, true, false, "Event"},
        {&IID_MetadataPacket, false, true, "MetadataPacket"},
        {&IID_EventsMetadataPacket, false, true, "EventsMetadataPacket"},
        {&vekpl::IID_Plugin, false, false, "an unrelated interface"},
    };
    // Shared by both objects, so it must end at 2.
    int destroyed = 0;
    auto* event = new TrackedEvent(&destroyed);
    auto* packet = new TrackedPacket(&destroyed);
    for (const Case& c: cases)
    {
        // Both objects are viewed through the root interface, so one loop body serves them and a
        // pointer comparison tells which one is in hand.
        for (vekpl::PluginInterface* object:
            {static_cast<vekpl::PluginInterface*>(event), static_cast<vekpl::PluginInterface*>(packet)})
        {
            const bool expected = object == event ? c.forEvent : c.forPacket;
            const char* const what = object == event ? "event" : "packet";
            void* answer = object->queryInterface(*c.id);
            EXPECT_EQ(answer != nullptr, expected) << what << " asked for " << c.name;
            // One more reference after a hit, none after a miss.
            EXPECT_EQ(object->addRef(), expected ? 3 : 2) << what << " asked for " << c.name;
            // Undoes the addRef used as a probe. With the release of the answer below, the count
            // is back at 1, so each row starts alike: 1, then 2 after a hit, then 3 with the
            // probe.
            object->releaseRef();
            if (answer)
                static_cast<vekpl::PluginInterface*>(answer)->releaseRef();
        }
    }
    // The returned pointers are usable as the interface asked for.
    auto* asPacket = static_cast<EventsMetadataPacket*>(packet->queryInterface(IID_EventsMetadataPacket));
    EXPECT_EQ(asPacket->eventCount(), 0);
    asPacket->releaseRef();
    auto* asMetadata = static_cast<MetadataPacket*>(packet->queryInterface(IID_MetadataPacket));
    // The default duration is 0, not the -1 that stands for no duration.
    EXPECT_EQ(asMetadata->durationUsec(), 0);
    asMetadata->releaseRef();

    // Returning 0 shows that the loop left no stray reference behind.
    EXPECT_EQ(event->releaseRef(), 0);
    EXPECT_EQ(packet->releaseRef(), 0);
    EXPECT_EQ(destroyed, 2);
}

// Follows the counts of two events. `kept` has two references, of which the packet takes one;
// `handedOver` has one, which the packet takes. Destroying the packet therefore destroys
// `handedOver` and leaves `kept` with a count of 1.
TEST(CommonEventMetadataPacket, HoldsEventsInOrderAndReleasesThemWithItself)
{
    int eventsDestroyed = 0;
    int packetsDestroyed = 0;
    auto* packet = new TrackedPacket(&packetsDestroyed);
    packet->setTimestampUsec(1'700'000'000'123'456);
    // Replaces the default 0 with the interface's value for no duration.
    packet->setDurationUsec(-1);

    auto* kept = new TrackedEvent(&eventsDestroyed);
    kept->setCaption("kept");
    kept->addRef(); //< The test keeps a reference of its own.
    packet->addEvent(kept);
    auto* handedOver = new TrackedEvent(&eventsDestroyed);
    handedOver->setCaption("handed over");
    // From here on the packet has the only reference, so the test must not release this event.
    packet->addEvent(handedOver);
    packet->addEvent(nullptr);

    // The host's view: a MetadataPacket whose events are read through the interfaces.
    auto* metadata = static_cast<MetadataPacket*>(packet->queryInterface(IID_MetadataPacket));
    ASSERT_NE(metadata, nullptr);
    // The count went from 1 to 2 with the query, and this release leaves `metadata` as the only
    // holder. `packet` stays a valid pointer only as long as that reference does.
    EXPECT_EQ(packet->releaseRef(), 1) << "the creator's reference passes on";
    EXPECT_EQ(metadata->timestampUsec(), 1'700'000'000'123'456);
    EXPECT_EQ(metadata->durationUsec(), -1);
    auto* events = static_cast<EventsMetadataPacket*>(metadata->queryInterface(IID_EventsMetadataPacket));
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(events->eventCount(), 2) << "a null event is not added";
    EXPECT_STREQ(events->eventAt(0)->caption(), "kept");
    EXPECT_STREQ(events->eventAt(1)->caption(), "handed over");
    // Index 2 is the first one past the end, and -1 covers the lower bound.
    EXPECT_EQ(events->eventAt(2), nullptr);
    EXPECT_EQ(events->eventAt(-1), nullptr);
    events->releaseRef();
    EXPECT_EQ(eventsDestroyed, 0) << "events live as long as their packet";

    // The last reference to the packet, so its destructor and the release of its events run inside
    // this call.
    EXPECT_EQ(metadata->releaseRef(), 0);
    EXPECT_EQ(packetsDestroyed, 1);
    EXPECT_EQ(eventsDestroyed, 1) << "the packet released the reference it took over";
    EXPECT_EQ(kept->releaseRef(), 0) << "the packet released exactly one reference of the kept event";
    EXPECT_EQ(eventsDestroyed, 2);
}

// Reads each identifier through InterfaceId, the way queryInterface does, so a specialisation
// bound to the wrong constant is caught. The expected texts all differ, so matching them also
// proves the identifiers distinct.
TEST(InterfaceId, EachInterfaceHasItsOwnIdentifier)
{
    struct Case
    {
        const vekpl::VEK_GUID& id;
        const char* text;
        const char* name;
    };
    // Unqualified Plugin is the metadata interface, brought in by the using directive; the generic
    // one has to be written vekpl::Plugin.
    const Case cases[] = {
        {vekpl::InterfaceId<vekpl::PluginInterface>::value, "e03b8532-9531-41d6-982a-ca7bf0269780",
            "PluginInterface"},
        {vekpl::InterfaceId<vekpl::Plugin>::value, "e53cf93d-61d3-4261-9d25-9b7b3f3a812b", "vekpl::Plugin"},
        {vekpl::InterfaceId<vekpl::Plugin2>::value, "100afc3e-ca63-47fb-9d5d-0440fc59f866", "Plugin2"},
        {vekpl::InterfaceId<vekpl::Plugin3>::value, "736bd7ab-461c-46f0-9192-563b02eda178", "Plugin3"},
        {vekpl::InterfaceId<Plugin>::value, "6d737136-17ad-43f9-9f80-7d5691368294", "metadata::Plugin"},
        {vekpl::InterfaceId<CameraManager>::value, "485a2351-5573-4fb5-a911-e4fb22877924", "CameraManager"},
        {vekpl::InterfaceId<MetadataPacket>::value, "47cf5e79-c657-4f6b-a5a8-bd942332d9ce", "MetadataPacket"},
        {vekpl::InterfaceId<Event>::value, "ff1497b4-255f-40f9-81b9-19033089aa7d", "Event"},
        {vekpl::InterfaceId<EventsMetadataPacket>::value, "3b18484c-cd48-4f76-9737-d4e3748ffc9d",
            "EventsMetadataPacket"},
    };
    for (const Case& c: cases)
        EXPECT_EQ(fromPluginGuidToRoUuid(c.id).toSimpleStdString(), c.text) << c.name;
}

// Implements the newest generic plugin interface, answering for only some of its bases.
class PartialPlugin: public vekpt::Implements<vekpt::Directly<vekpl::Plugin3>,
                         vekpt::Indirectly<vekpl::Plugin2, vekpl::PluginInterface>>
{
public:
    // A recognisable text, so that a call through a returned pointer proves it reached this
    // object's override.
    const char* name() const override { return "partial"; }
    // The remaining operations are empty and exist only because the class could not be created
    // with pure virtual functions left.
    void setSettings(const vekpl::Setting*, int) override {}
    void setPluginContainer(vekpl::PluginInterface*) override {}
    void setLocale(const char*) override {}
};
// A data member or second base with its own table pointer in Implements would normally change the
// size and break the build here.
static_assert(sizeof(PartialPlugin) == sizeof(vekpt::CommonRefCounter<vekpl::Plugin3>),
    "Implements adds nothing to the object's layout");

TEST(Implements, AnswersTheDirectInterfaceAndTheListedBasesOnly)
{
    struct Case
    {
        const vekpl::VEK_GUID* id;
        bool answered;
        const char* name;
    };
    // vekpl::Plugin really is a base of the object but is missing from its Indirectly list, so it
    // gets null. This shows that the list decides, not the inheritance. The metadata Plugin
    // derives from Plugin3, and the object is not one.
    const Case cases[] = {
        {&vekpl::IID_Plugin3, true, "the direct interface"},
        {&vekpl::IID_Plugin2, true, "a listed base"},
        {&vekpl::IID_PluginInterface, true, "the root, listed"},
        {&vekpl::IID_Plugin, false, "a base that is not listed"},
        {&IID_Plugin, false, "a derived interface"},
        {&IID_Event, false, "an unrelated interface"},
    };
    auto* object = new PartialPlugin();
    for (const Case& c: cases)
    {
        void* answer = object->queryInterface(*c.id);
        EXPECT_EQ(answer != nullptr, c.answered) << c.name;
        // The creator's reference, the answer's and this probe make 3; after a miss there are only
        // the first and the last.
        EXPECT_EQ(object->addRef(), c.answered ? 3 : 2) << c.name << ": one reference per answer";
        object->releaseRef();
        // A miss added no reference, so there is none to give back.
        if (!answer)
            continue;
        // The answer is this object as each of the interfaces on its single-inheritance chain.
        EXPECT_EQ(answer, static_cast<vekpl::PluginInterface*>(object)) << c.name;
        // name() is declared in vekpl::Plugin, which the object does not answer for, yet it can be
        // called through Plugin2, which inherits it. The cast also holds for the row that asked
        // for the root, since the check above found the same address.
        EXPECT_STREQ(static_cast<vekpl::Plugin2*>(answer)->name(), "partial") << c.name;
        EXPECT_EQ(static_cast<vekpl::PluginInterface*>(answer)->releaseRef(), 1) << c.name;
    }
    EXPECT_EQ(object->releaseRef(), 0);
}

} // namespace
