/*
 * Maps the host API's records to Qt JSON values and back. Readers check the JSON type first, and
 * those for flags and translated texts build the result aside and assign it last, so a failure
 * leaves their target alone. Flags have two written forms, names and a plain number, and
 * kFlagNames drives both directions of the named one. The device manifest is a thin layer that
 * hands its list to the generic field and list readers.
 */
#include <vek/fusion/serialization.h>

#include <array>
#include <cmath>
#include <utility>

namespace vek::fusion {

namespace {

using api::Analytics::EventTypeFlag;
using api::Analytics::EventTypeFlags;

struct FlagName
{
    EventTypeFlag flag;
    const char* name;
};

// In bit order; the written form follows it.
constexpr std::array<FlagName, 3> kFlagNames{{
    {api::Analytics::stateDependent, "stateDependent"},
    {api::Analytics::regionDependent, "regionDependent"},
    {api::Analytics::hidden, "hidden"},
}};
constexpr const char* kNoFlagsName = "noFlags";

// The union of the table's bits, 0x1 | 0x2 | 0x4 = 0x7. A flag added to kFlagNames is counted here
// without further change.
constexpr int namedBits()
{
    int bits = 0;
    for (const FlagName& entry: kFlagNames)
        bits |= entry.flag;
    return bits;
}

bool flagsFromString(const QString& text, EventTypeFlags* target)
{
    // Collected here and assigned only after every name is known, so "hidden|bogus" leaves the
    // target as it was.
    EventTypeFlags flags;
    const QStringList names = text.split(QLatin1Char('|'));
    for (const QString& rawName: names)
    {
        const QString name = rawName.trimmed();
        // The name of the empty set adds no bit but is accepted beside others: "noFlags|hidden"
        // reads as 0x4.
        if (name == QLatin1String(kNoFlagsName))
            continue;
        bool known = false;
        for (const FlagName& entry: kFlagNames)
        {
            if (name == QLatin1String(entry.name))
            {
                flags |= entry.flag;
                known = true;
                break;
            }
        }
        if (!known)
            return false; //< Also an empty text or an empty piece between two bars.
    }
    *target = flags;
    return true;
}

// The range test is written as a negation so that NaN, for which both comparisons are false, is
// refused too. The cast to int is defined only for values inside the range, so the test has to
// come first. 2.9 gives 2 and -2.9 gives -2.
bool flagsFromNumber(double number, EventTypeFlags* target)
{
    // Qt's toInt() would refuse fractions and wrap nothing; the range is checked on the
    // double itself so that 2147483647.5 is out of range rather than truncated into it.
    if (!(number >= -2147483648.0 && number <= 2147483647.0))
        return false;
    *target = EventTypeFlags(QFlag(static_cast<int>(std::trunc(number))));
    return true;
}

} // namespace

bool deserialize(RoJsonContext* /*ctx*/, const QJsonValue& value, RoUuid* target)
{
    if (!value.isString())
        return false;
    // The flag is needed because a UUID of zeros is well formed and equals the null result of a
    // failure. A string that is no UUID still overwrites the target with null.
    bool ok = false;
    *target = RoUuid::fromString(value.toString(), &ok);
    return ok;
}

bool deserialize(RoJsonContext* /*ctx*/, const QJsonValue& value, QString* target)
{
    if (!value.isString())
        return false;
    *target = value.toString();
    return true;
}

bool deserialize(RoJsonContext* /*ctx*/, const QJsonValue& value, api::TranslatableString* target)
{
    // Read into a copy so that a failure leaves the target whole.
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    const QJsonValue text = object.value(QLatin1String("value"));
    if (!text.isString())
        return false;
    // The result starts without translations, so a text read without "localization" also drops
    // those the target had.
    api::TranslatableString result;
    result.value = text.toString();
    const auto localization = object.find(QLatin1String("localization"));
    if (localization != object.end())
    {
        if (!localization.value().isObject())
            return false;
        const QJsonObject translations = localization.value().toObject();
        for (auto it = translations.begin(); it != translations.end(); ++it)
        {
            // One translation that is not a string refuses the whole text, the good ones before it
            // included.
            if (!it.value().isString())
                return false;
            result.localization.insert(it.key(), it.value().toString());
        }
    }
    *target = std::move(result);
    return true;
}

bool deserialize(RoJsonContext* /*ctx*/, const QJsonValue& value, api::Analytics::EventTypeFlags* target)
{
    if (value.isString())
        return flagsFromString(value.toString(), target);
    if (value.isDouble())
        return flagsFromNumber(value.toDouble(), target);
    // Null, booleans, arrays and objects end here with the flags unchanged.
    return false;
}

QJsonValue serialize(RoJsonContext* /*ctx*/, const RoUuid& value)
{
    return value.toString();
}

QJsonValue serialize(RoJsonContext* /*ctx*/, const QString& value)
{
    return value;
}

QJsonValue serialize(RoJsonContext* ctx, const api::TranslatableString& value)
{
    QJsonObject translations;
    // An empty map still gives an empty "localization" object, so the written form has both
    // members.
    for (auto it = value.localization.begin(); it != value.localization.end(); ++it)
        translations.insert(it.key(), serialize(ctx, it.value()));
    QJsonObject object;
    object.insert(QLatin1String("value"), value.value);
    object.insert(QLatin1String("localization"), translations);
    return object;
}

QJsonValue serialize(RoJsonContext* /*ctx*/, const api::Analytics::EventTypeFlags& value)
{
    // Bits without a name cannot be written as names; the number keeps them and reads back.
    const int bits = value;
    // For 0x9 the test finds 0x8, so the number 9 is written; 0x5 has names for both bits and
    // becomes "stateDependent|hidden".
    if ((bits & ~namedBits()) != 0)
        return bits;
    return flagsToString(value);
}

QJsonValue serialize(RoJsonContext* ctx, const QStringList& value)
{
    QJsonArray array;
    for (const QString& text: value)
        array.append(serialize(ctx, text));
    return array;
}

QString flagsToString(api::Analytics::EventTypeFlags flags)
{
    QStringList names;
    for (const FlagName& entry: kFlagNames)
    {
        // Bits without a name are passed over, so 0x8 alone would come out as "noFlags";
        // serialize() therefore tests for such bits before it calls this.
        if (flags.testFlag(entry.flag))
            names.append(QLatin1String(entry.name));
    }
    if (names.isEmpty())
        return QLatin1String(kNoFlagsName);
    return names.join(QLatin1Char('|'));
}

} // namespace vek::fusion

namespace vek::api {

namespace {
constexpr const char* kSupportedEventTypesKey = "supportedEventTypes";
} // namespace

QJsonValue serialize(fusion::RoJsonContext* ctx, const AnalyticsDeviceManifest& value)
{
    QJsonArray eventTypes;
    for (const RoUuid& id: value.supportedEventTypes)
        eventTypes.append(fusion::serialize(ctx, id));
    QJsonObject object;
    object.insert(QLatin1String(kSupportedEventTypesKey), eventTypes);
    return object;
}

bool deserialize(fusion::RoJsonContext* ctx, const QJsonValue& value, AnalyticsDeviceManifest* target)
{
    if (!value.isObject())
        return false;
    // A missing member leaves the list as it was and succeeds. The list is read in place, so a bad
    // identifier fails with the target already changed: the earlier ones, then a null UUID.
    return fusion::deserializeField(
        ctx, value.toObject(), QLatin1String(kSupportedEventTypesKey), &target->supportedEventTypes);
}

} // namespace vek::api
