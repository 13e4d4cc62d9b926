/*
 * Looks up analytics event types by identifier in a real plugin object, first among the built-in
 * types and then among those of an external manifest that replaces them. The manifest is written
 * before the plugin is created, so that the lookups run against it. Found elements are used only
 * while the plugin is alive, and each test ends by giving up its one reference, which must bring
 * the count to 0.
 */
#include <vek/mediaserver_plugins/metadata/vca/plugin.h>

#include <string_view>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <vca_test/working_directory.h>

namespace vek::mediaserver_plugins::metadata::vca {
namespace {

RoUuid uuid(const char* text)
{
    bool ok = false;
    const RoUuid id = RoUuid::fromString(std::string_view(text), &ok);
    // A failure is only recorded and the function goes on, because an ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(ok) << "bad UUID in test: " << text;
    return id;
}

using PluginObject = vca_test::WorkingDirectoryTest;

TEST_F(PluginObject, EventByUuidFindsBuiltInEventTypes)
{
    auto* plugin = new Plugin();
    const AnalyticsEventType* vca = plugin->eventByUuid(uuid("93F513DE-41DD-4B4F-8623-E93D88B35174"));
    ASSERT_NE(vca, nullptr);
    EXPECT_EQ(vca->internalName, "vca");
    EXPECT_EQ(vca->eventName.value, "vca event");
    // Compares pointers, not contents: braces and lower case must lead to the very same element.
    EXPECT_EQ(plugin->eventByUuid(uuid("{93f513de-41dd-4b4f-8623-e93d88b35174}")), vca)
        << "the same element whatever the text form of the identifier";
    EXPECT_EQ(plugin->eventByUuid(RoUuid()), nullptr) << "no built-in event type has a null id";
    EXPECT_EQ(plugin->eventByUuid(uuid("e177ffa9-9db9-f975-e4c2-760ce7b279da")), nullptr)
        << "the driver id is no event type";
    EXPECT_EQ(plugin->releaseRef(), 0);
}

TEST_F(PluginObject, EventByUuidReturnsTheFirstOfDuplicates)
{
    // The first entry has no eventTypeId and so keeps a null id. The other two differ only in
    // letter case, which makes them the same identifier; the lookup must return the earlier one.
    writeExternalManifest(R"({"outputEventTypes":[
        {"eventName":{"value":"no id","localization":{}},"internalName":"none"},
        {"eventTypeId":"D16B2CFB-4DCA-4081-ACB9-F4B454C6873F","internalName":"first"},
        {"eventTypeId":"d16b2cfb-4dca-4081-acb9-f4b454c6873f","internalName":"second"}]})");
    auto* plugin = new Plugin();
    const AnalyticsEventType* found = plugin->eventByUuid(uuid("d16b2cfb-4dca-4081-acb9-f4b454c6873f"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->internalName, "first");
    const AnalyticsEventType* nullId = plugin->eventByUuid(RoUuid());
    ASSERT_NE(nullId, nullptr) << "an event type without an id is found by the null id";
    EXPECT_EQ(nullId->internalName, "none");
    EXPECT_EQ(plugin->eventByUuid(uuid("93F513DE-41DD-4B4F-8623-E93D88B35174")), nullptr)
        << "the built-in event types are gone";
    EXPECT_EQ(plugin->releaseRef(), 0);
}

} // namespace
} // namespace vek::mediaserver_plugins::metadata::vca
