/*
 * Follows the analytics manifest from JSON text to record and back, and checks which text is
 * loaded in the first place. Parsed records are compared field by field with ones built by hand in
 * builtInManifest(), so the expected values do not depend on the reader under test. The reader
 * tests feed parseManifest() single texts along with a fallback record, and the writer test sends
 * records through serialize() and deserialize(). The loading tests run in the working directory
 * fixture, because an external file at a relative place there takes over from the built-in
 * resource.
 */
#include <vek/mediaserver_plugins/metadata/vca/manifest.h>

#include <string>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QResource>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <vca_test/working_directory.h>

namespace vek::mediaserver_plugins::metadata::vca {
namespace {

using vek::api::Analytics::EventTypeFlags;

// A malformed text is reported as a failure but does not stop the test, since EXPECT only records
// it; the caller then goes on with whatever fromString returned.
RoUuid uuid(const char* text)
{
    bool ok = false;
    const RoUuid id = RoUuid::fromString(std::string_view(text), &ok);
    EXPECT_TRUE(ok) << "bad UUID in test: " << text;
    return id;
}

// Takes resource paths as well as paths on disk, since QFile opens both. If the file cannot be
// opened, the failure is recorded and the result is empty.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << "cannot open " << path.toStdString();
    return file.readAll();
}

// Every field, since operator== compares only the identifier.
void expectSameEventType(
    const AnalyticsEventType& actual, const AnalyticsEventType& expected, const std::string& where)
{
    EXPECT_EQ(actual.eventTypeId, expected.eventTypeId) << where;
    EXPECT_EQ(actual.eventName, expected.eventName) << where;
    // Compared as numbers, so a mismatch prints the flag values.
    EXPECT_EQ(static_cast<int>(actual.flags), static_cast<int>(expected.flags)) << where;
    EXPECT_EQ(actual.groupId, expected.groupId) << where;
    EXPECT_EQ(actual.internalName.toStdString(), expected.internalName.toStdString()) << where;
}

void expectSameManifest(const AnalyticsDriverManifest& actual, const AnalyticsDriverManifest& expected)
{
    EXPECT_EQ(actual.driverId, expected.driverId);
    EXPECT_EQ(actual.driverName, expected.driverName);
    EXPECT_EQ(actual.acceptedDataTypes, expected.acceptedDataTypes);
    EXPECT_EQ(actual.supportedCodecs, expected.supportedCodecs);
    EXPECT_EQ(actual.supportedHandleTypes, expected.supportedHandleTypes);
    EXPECT_EQ(actual.supportedPixelFormats, expected.supportedPixelFormats);
    // Ends this helper, not the calling test, when the lists differ in length; the loop below
    // would otherwise index past the shorter one. ASSERT needs a function that returns void, which
    // is why the helper returns nothing.
    ASSERT_EQ(actual.outputEventTypes.size(), expected.outputEventTypes.size());
    for (int i = 0; i < actual.outputEventTypes.size(); ++i)
        expectSameEventType(
            actual.outputEventTypes[i], expected.outputEventTypes[i], "event type " + std::to_string(i));
}

// Leaves groupId at its default, as the built-in event types have none. A test that needs a group
// sets it afterwards.
AnalyticsEventType eventType(const char* id, const char* name, EventTypeFlags flags, const char* internalName)
{
    AnalyticsEventType result;
    result.eventTypeId = uuid(id);
    result.eventName.value = QString::fromUtf8(name);
    result.flags = flags;
    result.internalName = QString::fromUtf8(internalName);
    return result;
}

// The built-in manifest written out a second time in code. Whoever edits the JSON file has to edit
// this table too, or the resource test fails.
AnalyticsDriverManifest builtInManifest()
{
    const EventTypeFlags stateDependent = vek::api::Analytics::stateDependent;
    AnalyticsDriverManifest manifest;
    manifest.driverId = uuid("e177ffa9-9db9-f975-e4c2-760ce7b279da");
    manifest.driverName.value = "VCA driver";
    manifest.outputEventTypes = {
        eventType("d16b2cfb-4dca-4081-acb9-f4b454c6873f", "motion detected", stateDependent, "md"),
        eventType("93f513de-41dd-4b4f-8623-e93d88b35174", "vca event", stateDependent, "vca"),
        eventType("0d5f107b-fc5e-47c2-917c-be54795bf9d0", "face detected", stateDependent, "fd"),
    };
    return manifest;
}

TEST(ManifestResource, IsTheSourceFileStoredUncompressedAndReadsAsTheTable)
{
    const QResource resource(QString::fromLatin1(kBuiltInManifestPath));
    ASSERT_TRUE(resource.isValid());
    // Reading through QFile would unpack a compressed resource unnoticed, so the storage form has
    // to be asked of QResource itself.
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);

    const QByteArray text = readFile(QString::fromLatin1(kBuiltInManifestPath));
    // Byte for byte, so the resource must be the source file itself and not a reformatted or
    // minified copy.
    EXPECT_EQ(text, readFile(QStringLiteral(VCA_MANIFEST_SOURCE_FILE)));
    // The host reads the text itself: member order is part of what it receives.
    EXPECT_LT(text.indexOf("\"driverId\""), text.indexOf("\"driverName\""));
    // indexOf finds the first occurrence, so the members of an event type are compared within the
    // first entry of the list.
    EXPECT_LT(text.indexOf("\"driverName\""), text.indexOf("\"outputEventTypes\""));
    EXPECT_LT(text.indexOf("\"eventTypeId\""), text.indexOf("\"eventName\""));
    EXPECT_LT(text.indexOf("\"eventName\""), text.indexOf("\"flags\""));
    EXPECT_LT(text.indexOf("\"flags\""), text.indexOf("\"internalName\""));
    // The two identifiers are spelled differently, one in braces and lower case, the other bare
    // and in capitals. The text must keep each as it is, although both forms parse alike.
    EXPECT_TRUE(text.contains("\"{e177ffa9-9db9-f975-e4c2-760ce7b279da}\""));
    EXPECT_TRUE(text.contains("\"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F\""));

    // The fallback is an empty record on purpose: if the text could not be parsed, the comparison
    // would fail instead of passing on the fallback's values.
    expectSameManifest(parseManifest(text, AnalyticsDriverManifest{}), builtInManifest());
}

// Each case is one manifest text and the whole record it must give.
TEST(ManifestReader, ReadsEachFieldOnItsOwnAndSkipsWhatCannotBeRead)
{
    const EventTypeFlags stateDependent = vek::api::Analytics::stateDependent;
    struct Case
    {
        const char* reason;
        const char* text;
        AnalyticsDriverManifest expected;
    };
    // Sets just the driver identifier and the event types. Everything else stays at its default,
    // so the comparison also proves that nothing else was filled in.
    const auto manifestWith = [](QList<AnalyticsEventType> eventTypes)
    {
        AnalyticsDriverManifest manifest;
        manifest.driverId = uuid("e177ffa9-9db9-f975-e4c2-760ce7b279da");
        manifest.outputEventTypes = std::move(eventTypes);
        return manifest;
    };
    const auto md = [](EventTypeFlags flags, const char* internalName = "md")
    { return eventType("d16b2cfb-4dca-4081-acb9-f4b454c6873f", "motion detected", flags, internalName); };
    // Belongs to the row with text lists. In ["video",3,"audio"] the 3 leaves an empty text and
    // ends the list, so "audio" is never read. The pixel formats are given as a string instead of
    // a list and stay empty. There is no driver identifier in that text, hence none here.
    AnalyticsDriverManifest withTextList;
    withTextList.acceptedDataTypes = QStringList{"video", ""};
    withTextList.supportedCodecs = QStringList{"h264"};

    // A field that cannot be read keeps its default and does not spoil its neighbours. Flags may
    // be a name or a number: 1 equals stateDependent, 2.9 is cut to 2, which is regionDependent,
    // and 1e10 does not fit and leaves them empty. A broken list element is different: it adds one
    // default event type and ends the list, so in that row the third element is not read.
    const Case cases[] = {
        {"flags as the number 1 equal the name",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","outputEventTypes":[
                {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","eventName":{"value":"motion detected","localization":{}},"flags":1,"internalName":"md"}]})",
            manifestWith({md(stateDependent)})},
        {"flags 2.9 are truncated to 2",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","outputEventTypes":[
                {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","eventName":{"value":"motion detected","localization":{}},"flags":2.9,"internalName":"md"}]})",
            manifestWith({md(vek::api::Analytics::regionDependent)})},
        {"flags 1e10 are out of range and stay empty",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","outputEventTypes":[
                {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","eventName":{"value":"motion detected","localization":{}},"flags":1e10,"internalName":"md"}]})",
            manifestWith({md({})})},
        {"flags true stay empty",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","outputEventTypes":[
                {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","eventName":{"value":"motion detected","localization":{}},"flags":true,"internalName":"md"}]})",
            manifestWith({md({})})},
        {"an internal name that is a number stays empty, the rest is read",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","outputEventTypes":[
                {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","eventName":{"value":"motion detected","localization":{}},"flags":"stateDependent","internalName":7}]})",
            manifestWith({md(stateDependent, "")})},
        {"a second element that is not an object ends the list with a default event type",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","outputEventTypes":[
                {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","eventName":{"value":"motion detected","localization":{}},"flags":"stateDependent","internalName":"md"},
                5,
                {"eventTypeId":"93F513DE-41DD-4B4F-8623-E93D88B35174"}]})",
            manifestWith({md(stateDependent), AnalyticsEventType{}})},
        {"event types as an object, not an array, are skipped and the rest read",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","outputEventTypes":{"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F"}})",
            manifestWith({})},
        {"a text list stops at its first non-string, leaving one empty text",
            R"({"acceptedDataTypes":["video",3,"audio"],"supportedCodecs":["h264"],"supportedPixelFormats":"yuv"})",
            withTextList},
        {"unknown members are ignored at both levels",
            R"({"driverId":"{e177ffa9-9db9-f975-e4c2-760ce7b279da}","vendor":"x","outputEventTypes":[
                {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","color":"red","eventName":{"value":"motion detected","localization":{}},"flags":"stateDependent","internalName":"md"}]})",
            manifestWith({md(stateDependent)})},
        {"identifiers in braces and lower case read the same",
            R"({"driverId":"E177FFA9-9DB9-F975-E4C2-760CE7B279DA","outputEventTypes":[
                {"eventTypeId":"{d16b2cfb-4dca-4081-acb9-f4b454c6873f}","eventName":{"value":"motion detected"},"flags":"stateDependent","internalName":"md"}]})",
            manifestWith({md(stateDependent)})},
        {"an empty object gives the default record", "{}", AnalyticsDriverManifest{}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        // The fallback is the full built-in record, which differs from each expected one. A reader
        // that wrongly fell back, or that took missing fields from the fallback, would show up at
        // once, for instance by the driver name "VCA driver".
        expectSameManifest(parseManifest(c.text, builtInManifest()), c.expected);
    }
}

TEST(ManifestReader, TextThatIsNotAnObjectGivesTheFallback)
{
    struct Case
    {
        const char* reason;
        QByteArray text;
    };
    // The array row is valid JSON and even holds a proper manifest object, but the top level must
    // itself be an object. "{} x" shows that a readable beginning is not enough.
    const Case cases[] = {
        {"empty text", ""},
        {"not JSON", "{\"driverId\": "},
        {"trailing garbage", "{} x"},
        {"an array", "[{\"driverId\":\"{e177ffa9-9db9-f975-e4c2-760ce7b279da}\"}]"},
    };
    const AnalyticsDriverManifest fallback = builtInManifest();
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        expectSameManifest(parseManifest(c.text, fallback), fallback);
    }

    AnalyticsDriverManifest target = fallback;
    // One level below parseManifest(): deserialize() reports a value that is not an object by
    // returning false, and falling back is left to its caller. What the target holds afterwards is
    // not checked.
    EXPECT_FALSE(deserialize(nullptr, QJsonValue(3), &target));
    AnalyticsEventType eventTarget;
    EXPECT_FALSE(deserialize(nullptr, QJsonValue(QStringLiteral("md")), &eventTarget));
}

TEST(ManifestEventType, EqualityComparesOnlyTheIdentifier)
{
    const AnalyticsEventType motion = eventType(
        "d16b2cfb-4dca-4081-acb9-f4b454c6873f", "motion detected", vek::api::Analytics::stateDependent, "md");
    // Shares nothing with motion but the identifier, and even that is written in capitals, so
    // equality has to work on the parsed value. The next record is the reverse: all the same
    // except the identifier.
    const AnalyticsEventType renamed = eventType("D16B2CFB-4DCA-4081-ACB9-F4B454C6873F", "other", {}, "x");
    const AnalyticsEventType otherId = eventType(
        "93f513de-41dd-4b4f-8623-e93d88b35174", "motion detected", vek::api::Analytics::stateDependent, "md");
    EXPECT_TRUE(motion == renamed);
    EXPECT_FALSE(motion == otherId);
}

TEST(ManifestWriter, WritesOptionalMembersOnlyWhenSetAndReadsBack)
{
    const QJsonObject empty = serialize(nullptr, AnalyticsEventType{}).toObject();
    // QJsonObject::keys() returns the names sorted, so the lists in this test are alphabetical and
    // say nothing about the order of members in the written text.
    EXPECT_EQ(empty.keys(), (QStringList{"eventName", "flags"})) << "null ids and empty name left out";

    AnalyticsEventType full = builtInManifest().outputEventTypes.first();
    // The built-in event types have no group, so one is added here to make all five members
    // appear.
    full.groupId = uuid("0d5f107b-fc5e-47c2-917c-be54795bf9d0");
    const QJsonObject written = serialize(nullptr, full).toObject();
    EXPECT_EQ(written.keys(), (QStringList{"eventName", "eventTypeId", "flags", "groupId", "internalName"}));
    // Flags are written by name, not as the number 1, although the reader accepts either form.
    EXPECT_EQ(written.value("flags"), QJsonValue("stateDependent"));
    AnalyticsEventType readBack;
    ASSERT_TRUE(deserialize(nullptr, written, &readBack));
    expectSameEventType(readBack, full, "event type read back");

    const QJsonObject emptyManifest = serialize(nullptr, AnalyticsDriverManifest{}).toObject();
    // An empty list is still written as a member, except for outputEventTypes, which is left out
    // like a null driverId. A reader of the text can therefore not count on those two being there.
    EXPECT_EQ(emptyManifest.keys(),
        (QStringList{"acceptedDataTypes", "driverName", "supportedCodecs", "supportedHandleTypes",
            "supportedPixelFormats"}))
        << "lists always written, driverId and outputEventTypes only when set";

    AnalyticsDriverManifest manifest = builtInManifest();
    // Gives at least one of the text lists some content, so that the round trip compares more than
    // empty lists.
    manifest.supportedCodecs = QStringList{"h264", "mjpeg"};
    AnalyticsDriverManifest manifestBack;
    ASSERT_TRUE(deserialize(nullptr, serialize(nullptr, manifest), &manifestBack));
    expectSameManifest(manifestBack, manifest);
}

using ManifestLoading = vca_test::WorkingDirectoryTest;

// The text and the record are checked separately because LoadedManifest carries both, and they
// have to come from the same source.
TEST_F(ManifestLoading, BuiltInWithoutExternalFile)
{
    const LoadedManifest loaded = loadManifest();
    EXPECT_EQ(loaded.text, readFile(QString::fromLatin1(kBuiltInManifestPath)));
    expectSameManifest(loaded.manifest, builtInManifest());
}

// The external file is not merged with the built-in manifest and is not judged before use. Even an
// empty or invalid one wins: its text is passed on unchanged and its record has no event types,
// where the built-in one has three.
TEST_F(ManifestLoading, ExternalFileReplacesTheBuiltInWhateverItHolds)
{
    struct Case
    {
        const char* reason;
        QByteArray content;
        int eventTypes;
    };
    const Case cases[] = {
        {"one event type", R"({"outputEventTypes":[{"eventTypeId":"0D5F107B-FC5E-47C2-917C-BE54795BF9D0"}]})",
            1},
        {"no event types", R"({"driverName":{"value":"other","localization":{}}})", 0},
        {"invalid JSON", "{not json", 0},
        {"empty file", "", 0},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        // Each round overwrites the file and loads again, so the test also requires loadManifest()
        // to read the file anew on every call.
        writeExternalManifest(c.content);
        const LoadedManifest loaded = loadManifest();
        EXPECT_EQ(loaded.text, c.content);
        EXPECT_EQ(loaded.manifest.outputEventTypes.size(), c.eventTypes);
    }
}

TEST_F(ManifestLoading, UnopenableExternalPathKeepsTheBuiltIn)
{
    // A directory where the file should be cannot be opened as a file.
    ASSERT_TRUE(QDir().mkpath(QString::fromLatin1(kExternalManifestPath)));
    // What decides is whether the path can be opened, not whether something exists there. Compare
    // the empty file above, which opens and therefore replaces the built-in manifest.
    const LoadedManifest loaded = loadManifest();
    EXPECT_EQ(loaded.text, readFile(QString::fromLatin1(kBuiltInManifestPath)));
    // Three event types are the built-in ones; an external text taken as empty would give 0 here.
    EXPECT_EQ(loaded.manifest.outputEventTypes.size(), 3);
}

} // namespace
} // namespace vek::mediaserver_plugins::metadata::vca
