#pragma once

// JSON readers and writers of the host API's records, on Qt's JSON classes.
//
// Readers return true on success. On failure they leave the target as each reader states;
// callers skip a field that fails and go on with the next.

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vek/api/analytics.h>
#include <vek/fusion/ro_uuid.h>

namespace vek::fusion {

// Reserved for reader and writer settings; none exist yet.
struct RoJsonContext
{};

// A string holding a UUID (see RoUuid::fromString). A string that is not a UUID gives null.
bool deserialize(RoJsonContext* ctx, const QJsonValue& value, RoUuid* target);
// A string; anything else fails and leaves the text as it was.
bool deserialize(RoJsonContext* ctx, const QJsonValue& value, QString* target);
// An object with a string "value" and an object "localization" of strings.
bool deserialize(RoJsonContext* ctx, const QJsonValue& value, api::TranslatableString* target);
// Flag names ("stateDependent", several joined by "|"), or a number from -2147483648 to
// 2147483647, truncated toward zero, taken as the bits. Anything else fails unchanged.
bool deserialize(RoJsonContext* ctx, const QJsonValue& value, api::Analytics::EventTypeFlags* target);

// An array: the list is emptied, then each element is appended as a default value and read
// into; the first element that fails ends the reading (its default value stays). Anything
// but an array fails and leaves the list as it was.
template<class T>
bool deserialize(RoJsonContext* ctx, const QJsonValue& value, QList<T>* target)
{
    if (!value.isArray())
        return false;
    target->clear();
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element: array)
    {
        target->append(T{});
        if (!deserialize(ctx, element, &target->back()))
            return false;
    }
    return true;
}

// Reads the member `key` of `object` into `target`. A missing member leaves `target` as it
// was and counts as success.
template<class T>
bool deserializeField(RoJsonContext* ctx, const QJsonObject& object, const QString& key, T* target)
{
    const auto it = object.find(key);
    if (it == object.end())
        return true;
    return deserialize(ctx, it.value(), target);
}

QJsonValue serialize(RoJsonContext* ctx, const RoUuid& value); //< "{...}" lower case
QJsonValue serialize(RoJsonContext* ctx, const QString& value);
QJsonValue serialize(RoJsonContext* ctx, const api::TranslatableString& value);
QJsonValue serialize(RoJsonContext* ctx, const api::Analytics::EventTypeFlags& value);
QJsonValue serialize(RoJsonContext* ctx, const QStringList& value);

// The flag-name form: "stateDependent", several joined by "|", "noFlags" for none.
QString flagsToString(api::Analytics::EventTypeFlags flags);

} // namespace vek::fusion

namespace vek::api {

// {"supportedEventTypes":["{...}", ...]}
QJsonValue serialize(fusion::RoJsonContext* ctx, const AnalyticsDeviceManifest& value);
bool deserialize(fusion::RoJsonContext* ctx, const QJsonValue& value, AnalyticsDeviceManifest* target);

} // namespace vek::api
