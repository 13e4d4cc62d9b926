#pragma once

// The driver manifest: its records, their JSON form and the loading of the manifest text.

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>

#include <vek/api/analytics.h>
#include <vek/fusion/ro_uuid.h>
#include <vek/fusion/serialization.h>

namespace vek::mediaserver_plugins::metadata::vca {

struct AnalyticsEventType: vek::api::Analytics::EventType
{
    QString internalName; //< The "type" of the camera's notification messages.
};

// Equal exactly when the identifiers are equal.
bool operator==(const AnalyticsEventType& left, const AnalyticsEventType& right);

struct AnalyticsDriverManifest: vek::api::AnalyticsDriverManifestBase
{
    QList<AnalyticsEventType> outputEventTypes;
};

bool deserialize(vek::fusion::RoJsonContext* ctx, const QJsonValue& value, AnalyticsEventType* target);
bool deserialize(vek::fusion::RoJsonContext* ctx, const QJsonValue& value, AnalyticsDriverManifest* target);
QJsonValue serialize(vek::fusion::RoJsonContext* ctx, const AnalyticsEventType& value);
QJsonValue serialize(vek::fusion::RoJsonContext* ctx, const AnalyticsDriverManifest& value);

// The first event type of `eventTypes` whose identifier is `id`; null when none has it.
const AnalyticsEventType* findEventType(const QList<AnalyticsEventType>& eventTypes, const vek::RoUuid& id);

// The record read from `text`, or `fallback` when the text is not JSON or not an object.
AnalyticsDriverManifest parseManifest(const QByteArray& text, const AnalyticsDriverManifest& fallback);

struct LoadedManifest
{
    QByteArray text; //< As read, handed to the host byte for byte.
    AnalyticsDriverManifest manifest;
};

inline constexpr const char* kBuiltInManifestPath = ":/vca/manifest.json";
inline constexpr const char* kExternalManifestPath = "plugins/vca/manifest.json";

// The built-in resource, replaced by the external file (relative to the working directory)
// whenever that can be opened.
LoadedManifest loadManifest();

} // namespace vek::mediaserver_plugins::metadata::vca
