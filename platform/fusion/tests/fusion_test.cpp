/*
 * Checks the JSON readers and writers, and through them the UUID text form. Tables of JSON texts
 * go through json() into the overload under test, with targets that start at a recognizable value,
 * so that a read that fails unchanged can be told from one that writes a default. Round trips then
 * feed the writers' output back to the readers, and compact() pins the exact text where order and
 * spelling matter.
 */
#include <vek/fusion/serialization.h>

#include <optional>
#include <string>

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace vek::fusion {
namespace {

using api::Analytics::EventTypeFlags;

// Parses the JSON text `[<element>]` and returns the element, so that scalars can be written
// as JSON in the tables.
QJsonValue json(const char* element)
{
    // The brackets make any element a valid document, and at(0) takes it out again. A bad text is
    // reported but does not stop the test; the element is then undefined.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + element + "]", &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << "bad JSON in test: " << element;
    return document.array().at(0);
}

// Takes arrays and objects only: toObject() turns any other value into an empty object, which
// would print as "{}".
std::string compact(const QJsonValue& value)
{
    const QJsonDocument document =
        value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact).toStdString();
}

// The string_view is spelled out because a bare literal converts equally well to either
// fromString() overload.
const RoUuid kMotionId = RoUuid::fromString(std::string_view("d16b2cfb-4dca-4081-acb9-f4b454c6873f"));
const RoUuid kVcaId = RoUuid::fromString(std::string_view("93f513de-41dd-4b4f-8623-e93d88b35174"));

TEST(FusionUuid, ReadsStringsInBothFormsAndRejectsOtherTypes)
{
    struct Case
    {
        const char* json;
        bool ok;
        RoUuid expected;
        const char* reason;
    };
    // Starting from a valid UUID other than the expected one keeps three results apart: read, set
    // to null, and left alone.
    const RoUuid untouched = kVcaId;
    const Case cases[] = {
        {R"("{d16b2cfb-4dca-4081-acb9-f4b454c6873f}")", true, kMotionId, "braces, lower case"},
        {R"("D16B2CFB-4DCA-4081-ACB9-F4B454C6873F")", true, kMotionId, "no braces, upper case"},
        {R"("not a uuid")", false, RoUuid(), "a string that is not a UUID gives null"},
        {R"("")", false, RoUuid(), "an empty string gives null"},
        {"42", false, untouched, "a number leaves the field"},
        {"null", false, untouched, "null leaves the field"},
        {"{}", false, untouched, "an object leaves the field"},
    };
    for (const Case& c: cases)
    {
        RoUuid target = untouched;
        EXPECT_EQ(deserialize(nullptr, json(c.json), &target), c.ok) << c.reason;
        EXPECT_EQ(target, c.expected) << c.reason;
    }
}

TEST(FusionFlags, ReadsNamesAndNumbersWithinTheIntRange)
{
    struct Case
    {
        const char* json;
        std::optional<int> expected; //< Empty: the read fails and leaves the flags.
        const char* reason;
    };
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // an int. The number rows sit on both sides of each limit.
    const Case cases[] = {
        {R"("stateDependent")", 0x1, "the flag name"},
        {R"("stateDependent|hidden")", 0x5, "several names"},
        {R"(" stateDependent | regionDependent ")", 0x3, "blanks around names"},
        {R"("noFlags")", 0x0, "the name of the empty set"},
        {R"("statedependent")", std::nullopt, "names are case-sensitive"},
        {R"("bogus")", std::nullopt, "unknown name"},
        {R"("stateDependent|")", std::nullopt, "empty name after a bar"},
        {R"("")", std::nullopt, "empty text"},
        {"1", 0x1, "number as bits"},
        {"2.9", 0x2, "a fraction is truncated toward zero"},
        {"-2.9", -2, "a negative fraction is truncated toward zero"},
        {"2147483647", 2147483647, "largest int"},
        {"-2147483648", -2147483647 - 1, "smallest int"},
        {"2147483647.5", std::nullopt, "just above the largest int"},
        {"2147483648", std::nullopt, "one above the largest int"},
        {"-2147483649", std::nullopt, "one below the smallest int"},
        {"1e10", std::nullopt, "far out of range"},
        {"true", std::nullopt, "a boolean"},
        {"null", std::nullopt, "null"},
        {"[1]", std::nullopt, "an array"},
        {R"({"stateDependent":true})", std::nullopt, "an object"},
    };
    // No row expects 0x4, so finding it after a read means that the flags were not written.
    const EventTypeFlags untouched = api::Analytics::hidden;
    for (const Case& c: cases)
    {
        EventTypeFlags flags = untouched;
        const bool ok = deserialize(nullptr, json(c.json), &flags);
        EXPECT_EQ(ok, c.expected.has_value()) << c.reason << ": " << c.json;
        EXPECT_EQ(static_cast<int>(flags), c.expected.value_or(static_cast<int>(untouched)))
            << c.reason << ": " << c.json;
    }
}

TEST(FusionFlags, WrittenFormReadsBackToTheSameBits)
{
    // The first four are written as names, 0x0 as "noFlags". 0x8, 0x9 and -1 hold bits outside 0x7
    // and are written as numbers.
    const int cases[] = {0x0, 0x1, 0x5, 0x7, 0x8 /*no name*/, 0x9 /*named and unnamed*/, -1};
    for (const int bits: cases)
    {
        const EventTypeFlags written{QFlag(bits)};
        EventTypeFlags read;
        ASSERT_TRUE(deserialize(nullptr, serialize(nullptr, written), &read)) << "bits " << bits;
        EXPECT_EQ(static_cast<int>(read), bits);
    }
    // The round trip would also pass if every value were written as a number; these two pin the
    // names.
    EXPECT_EQ(
        serialize(nullptr, EventTypeFlags(api::Analytics::stateDependent)), QJsonValue("stateDependent"));
    EXPECT_EQ(flagsToString(EventTypeFlags()), "noFlags");
}

TEST(FusionTranslatableString, ReadsTheObjectFormOnly)
{
    struct Case
    {
        const char* json;
        bool ok;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"value":"VCA driver","localization":{"de":"VCA-Treiber"}})", true, "full form"},
        {R"({"value":"VCA driver"})", true, "without localization"},
        {R"("VCA driver")", false, "a plain string"},
        {R"({"localization":{}})", false, "without value"},
        {R"({"value":7,"localization":{}})", false, "value not a string"},
        {R"({"value":"x","localization":[]})", false, "localization not an object"},
        {R"({"value":"x","localization":{"de":1}})", false, "a translation that is not a string"},
    };
    for (const Case& c: cases)
    {
        // Both members are filled, so a reader that changed only the text or only the translations
        // before failing would show.
        api::TranslatableString target{"before", {{"fr", "avant"}}};
        const api::TranslatableString before = target;
        // ASSERT ends the whole test at the first row with the wrong result, while the EXPECT
        // below lets later rows run.
        ASSERT_EQ(deserialize(nullptr, json(c.json), &target), c.ok) << c.reason;
        if (!c.ok)
        {
            EXPECT_EQ(target, before) << c.reason << ": a failed read must leave the text whole";
        }
    }

    // The table checks only whether a read succeeds; this part checks what was read, starting from
    // an empty text.
    api::TranslatableString target;
    ASSERT_TRUE(
        deserialize(nullptr, json(R"({"value":"VCA driver","localization":{"de":"VCA-Treiber"}})"), &target));
    EXPECT_EQ(target.value, "VCA driver");
    // The outer parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(target.localization, (QMap<QString, QString>{{"de", "VCA-Treiber"}}));

    api::TranslatableString readBack;
    ASSERT_TRUE(deserialize(nullptr, serialize(nullptr, target), &readBack));
    EXPECT_EQ(readBack, target);
}

TEST(FusionTextList, StopsAtTheFirstElementThatIsNotAString)
{
    QStringList list{"old"};
    // The list is cleared, "a" is read, an empty text is appended for the 1 and fails; "b" is not
    // reached.
    EXPECT_FALSE(deserialize(nullptr, json(R"(["a", 1, "b"])"), &list));
    EXPECT_EQ(list, (QStringList{"a", ""})) << "texts before the bad element, then one empty text";

    list = QStringList{"old"};
    EXPECT_FALSE(deserialize(nullptr, json(R"("a")"), &list));
    EXPECT_EQ(list, QStringList{"old"}) << "a non-array leaves the list";

    // The list still holds "old" from the step before, so its being empty afterwards shows that it
    // was cleared.
    EXPECT_TRUE(deserialize(nullptr, json("[]"), &list));
    EXPECT_TRUE(list.isEmpty()) << "an array empties the list first";

    EXPECT_EQ(compact(serialize(nullptr, QStringList{"a", "b"})), R"(["a","b"])");
}

TEST(FusionField, MissingMemberLeavesTheTargetAndSucceeds)
{
    const QJsonObject object = json(R"({"internalName":"md"})").toObject();
    // The starting text differs from the member's value, so both the skipped and the performed
    // read are visible.
    QString text = "kept";
    EXPECT_TRUE(deserializeField(nullptr, object, "absent", &text));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(deserializeField(nullptr, object, "internalName", &text));
    EXPECT_EQ(text, "md");
}

TEST(FusionDeviceManifest, CompactFormListsIdentifiersInOrderWithDuplicates)
{
    // The repeated identifier shows that the manifest is written as a list, not as a set: three
    // entries in, three out, in the same order.
    const api::AnalyticsDeviceManifest manifest{{kMotionId, kVcaId, kMotionId}};
    EXPECT_EQ(compact(api::serialize(nullptr, manifest)),
        R"({"supportedEventTypes":["{d16b2cfb-4dca-4081-acb9-f4b454c6873f}",)"
        R"("{93f513de-41dd-4b4f-8623-e93d88b35174}","{d16b2cfb-4dca-4081-acb9-f4b454c6873f}"]})");
    // A camera without event types still writes the member, with an empty array.
    EXPECT_EQ(
        compact(api::serialize(nullptr, api::AnalyticsDeviceManifest{})), R"({"supportedEventTypes":[]})");

    api::AnalyticsDeviceManifest readBack;
    ASSERT_TRUE(api::deserialize(nullptr, api::serialize(nullptr, manifest), &readBack));
    EXPECT_EQ(readBack.supportedEventTypes, manifest.supportedEventTypes);
    // The manifest must be an object; a bare array is refused even though the member itself is
    // one.
    EXPECT_FALSE(api::deserialize(nullptr, json("[]"), &readBack));
}

} // namespace
} // namespace vek::fusion
