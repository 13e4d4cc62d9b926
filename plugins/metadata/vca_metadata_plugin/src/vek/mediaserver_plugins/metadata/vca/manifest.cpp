/*
 * Turns the driver manifest between its JSON text and the structs the plugin works with. Loading
 * picks one text, the external file's if that opens and otherwise the built-in one, and parses it;
 * the text and the structs travel together, since Plugin hands the text to its host and takes its
 * event types from the structs. Reading is lenient about single fields and strict only about the
 * outer shape. Nothing here keeps state between calls.
 */
#include <vek/mediaserver_plugins/metadata/vca/manifest.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>

#include <vek/mediaserver_plugins/metadata/vca/log.h>

namespace vek::mediaserver_plugins::metadata::vca {

using vek::fusion::deserializeField;
using vek::fusion::RoJsonContext;

// Identity is the identifier alone: two entries with the same eventTypeId but different names or
// flags compare equal, so this can't be used to detect an edited entry.
bool operator==(const AnalyticsEventType& left, const AnalyticsEventType& right)
{
    return left.eventTypeId == right.eventTypeId;
}

bool deserialize(RoJsonContext* ctx, const QJsonValue& value, AnalyticsEventType* target)
{
    // The only case that returns false; a true result therefore doesn't mean that every field was
    // present or well formed.
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    // Each field is read on its own; one that fails is skipped and the rest still read.
    deserializeField(ctx, object, QStringLiteral("eventTypeId"), &target->eventTypeId);
    deserializeField(ctx, object, QStringLiteral("eventName"), &target->eventName);
    deserializeField(ctx, object, QStringLiteral("flags"), &target->flags);
    deserializeField(ctx, object, QStringLiteral("groupId"), &target->groupId);
    deserializeField(ctx, object, QStringLiteral("internalName"), &target->internalName);
    return true;
}

bool deserialize(RoJsonContext* ctx, const QJsonValue& value, AnalyticsDriverManifest* target)
{
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    deserializeField(ctx, object, QStringLiteral("driverId"), &target->driverId);
    deserializeField(ctx, object, QStringLiteral("driverName"), &target->driverName);
    deserializeField(ctx, object, QStringLiteral("acceptedDataTypes"), &target->acceptedDataTypes);
    deserializeField(ctx, object, QStringLiteral("supportedCodecs"), &target->supportedCodecs);
    deserializeField(ctx, object, QStringLiteral("supportedHandleTypes"), &target->supportedHandleTypes);
    deserializeField(ctx, object, QStringLiteral("supportedPixelFormats"), &target->supportedPixelFormats);
    deserializeField(ctx, object, QStringLiteral("outputEventTypes"), &target->outputEventTypes);
    return true;
}

QJsonValue serialize(RoJsonContext* ctx, const AnalyticsEventType& value)
{
    using vek::fusion::serialize;
    QJsonObject object;
    // A null identifier is left out rather than written as a null value, while the name and flags
    // below are written even when empty.
    if (!value.eventTypeId.isNull())
        object.insert(QStringLiteral("eventTypeId"), serialize(ctx, value.eventTypeId));
    object.insert(QStringLiteral("eventName"), serialize(ctx, value.eventName));
    object.insert(QStringLiteral("flags"), serialize(ctx, value.flags));
    if (!value.groupId.isNull())
        object.insert(QStringLiteral("groupId"), serialize(ctx, value.groupId));
    if (!value.internalName.isEmpty())
        object.insert(QStringLiteral("internalName"), serialize(ctx, value.internalName));
    return object;
}

QJsonValue serialize(RoJsonContext* ctx, const AnalyticsDriverManifest& value)
{
    using vek::fusion::serialize;
    QJsonObject object;
    if (!value.driverId.isNull())
        object.insert(QStringLiteral("driverId"), serialize(ctx, value.driverId));
    object.insert(QStringLiteral("driverName"), serialize(ctx, value.driverName));
    object.insert(QStringLiteral("acceptedDataTypes"), serialize(ctx, value.acceptedDataTypes));
    object.insert(QStringLiteral("supportedCodecs"), serialize(ctx, value.supportedCodecs));
    object.insert(QStringLiteral("supportedHandleTypes"), serialize(ctx, value.supportedHandleTypes));
    object.insert(QStringLiteral("supportedPixelFormats"), serialize(ctx, value.supportedPixelFormats));
    // An empty list leaves the key out altogether, unlike the lists above, which are written
    // whatever they hold.
    if (!value.outputEventTypes.isEmpty())
    {
        QJsonArray eventTypes;
        // Each element goes through the AnalyticsEventType overload above, so its null and empty
        // fields are left out here too.
        for (const AnalyticsEventType& eventType: value.outputEventTypes)
            eventTypes.append(serialize(ctx, eventType));
        object.insert(QStringLiteral("outputEventTypes"), eventTypes);
    }
    return object;
}

// Falls back on the whole text, not field by field: "" is a parse error and "[]" parses but is no
// object, so both give a copy of `fallback`, whereas "{}" gives a manifest with no field read and
// `fallback` is ignored.
AnalyticsDriverManifest parseManifest(const QByteArray& text, const AnalyticsDriverManifest& fallback)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return fallback;
    RoJsonContext ctx;
    AnalyticsDriverManifest manifest;
    if (!deserialize(&ctx, QJsonValue(document.object()), &manifest))
        return fallback;
    return manifest;
}

// Doesn't report failure: if neither file opens, the text stays empty and the manifest is a
// default one.
LoadedManifest loadManifest()
{
    LoadedManifest result;

    QFile builtIn(QString::fromLatin1(kBuiltInManifestPath));
    if (builtIn.open(QIODevice::ReadOnly))
        result.text = builtIn.readAll();

    QFile external(QString::fromLatin1(kExternalManifestPath));
    if (external.open(QIODevice::ReadOnly))
    {
        VCA_LOG("Switch to external manifest file ", QFileInfo(external).absoluteFilePath());
        // Replaces the built-in text whatever it holds, an empty file included.
        result.text = external.readAll();
    }

    // Parsed once, after the choice of text, so that both members describe the same source. An
    // external text that fails to parse gives the default manifest, not the built-in one.
    result.manifest = parseManifest(result.text, AnalyticsDriverManifest{});
    return result;
}

// The result points into the caller's list, so it lasts only while that list lives and isn't
// modified; Plugin::eventByUuid relies on this with its member manifest. With duplicate
// identifiers the earliest entry wins.
const AnalyticsEventType* findEventType(const QList<AnalyticsEventType>& eventTypes, const vek::RoUuid& id)
{
    for (const AnalyticsEventType& eventType: eventTypes)
    {
        if (eventType.eventTypeId == id)
            return &eventType;
    }
    return nullptr;
}

} // namespace vek::mediaserver_plugins::metadata::vca
