#pragma once

// Records of the host API that the analytics manifests are made of.

#include <QtCore/QFlags>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vek/fusion/ro_uuid.h>

namespace vek::api {

// A display text with its translations.
struct TranslatableString
{
    QString value;
    QMap<QString, QString> localization;

    friend bool operator==(const TranslatableString&, const TranslatableString&) = default;
};

namespace Analytics {

enum EventTypeFlag : int
{
    noFlags = 0x0,
    stateDependent = 0x1, //< The event has a duration: it is reported started, later stopped.
    regionDependent = 0x2,
    hidden = 0x4,
};
Q_DECLARE_FLAGS(EventTypeFlags, EventTypeFlag)

struct EventType
{
    RoUuid eventTypeId;
    TranslatableString eventName;
    EventTypeFlags flags;
    RoUuid groupId;
};

} // namespace Analytics

struct AnalyticsDriverManifestBase
{
    RoUuid driverId;
    TranslatableString driverName;
    QStringList acceptedDataTypes;
    QStringList supportedCodecs;
    QStringList supportedHandleTypes;
    QStringList supportedPixelFormats;
};

// What one camera supports: the identifiers of its event types.
struct AnalyticsDeviceManifest
{
    QList<RoUuid> supportedEventTypes;
};

} // namespace vek::api

Q_DECLARE_OPERATORS_FOR_FLAGS(vek::api::Analytics::EventTypeFlags)
