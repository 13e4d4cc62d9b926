// Reading a camera configuration from JSON over the program's defaults: a key the file leaves
// out keeps its default. Unknown keys and wrong types are errors, so a misspelt key does not
// silently leave a default in place.

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cmath>
#include <set>

#include "vca_sim/camera_config.h"

namespace vca_sim {
namespace {

// Checks and reads single values of one file. The methods return false after storing a message, so
// calls can be chained with ||: the first failure stops the chain and its message is the one kept.
// An absent key counts as success and leaves the output untouched, which is how defaults survive.
class Reader
{
public:
    explicit Reader(std::string* error):
        m_error(error)
    {
    }

    // Returns false so that a check can end in "return fail(...)". With a null error pointer the
    // message is dropped, but the failure still reaches the caller.
    bool fail(const std::string& what)
    {
        if (m_error)
            *m_error = what;
        return false;
    }

    // The comparison is exact, case included, so "httpport" is refused where "httpPort" is known.
    bool checkKeys(
        const QJsonObject& object, std::initializer_list<const char*> known, const std::string& where)
    {
        for (auto it = object.begin(); it != object.end(); ++it)
        {
            bool found = false;
            for (const char* k: known)
                found = found || it.key() == QLatin1String(k);
            if (!found)
                return fail(where + ": unknown key \"" + it.key().toStdString() + "\"");
        }
        return true;
    }

    bool text(const QJsonObject& o, const char* key, std::string& out, const std::string& where)
    {
        // A key set to null is present as far as contains is concerned, so it fails the type test
        // below instead of keeping the default. The other readers behave alike.
        if (!o.contains(key))
            return true;
        if (!o[key].isString())
            return fail(where + ": \"" + key + "\" must be a string");
        out = o[key].toString().toStdString();
        return true;
    }

    bool flag(const QJsonObject& o, const char* key, bool& out, const std::string& where)
    {
        if (!o.contains(key))
            return true;
        if (!o[key].isBool())
            return fail(where + ": \"" + key + "\" must be true or false");
        out = o[key].toBool();
        return true;
    }

    // Both limits are inclusive, and out is written only after the checks pass. JSON numbers
    // arrive as doubles, so 60.0 is accepted as 60 while 60.5 fails the trunc comparison.
    bool integer(
        const QJsonObject& o, const char* key, long min, long max, long& out, const std::string& where)
    {
        if (!o.contains(key))
            return true;
        // The fallback merely gives value something defined when the key holds no number; the
        // isDouble test is what refuses it, whatever min is.
        const double value = o[key].toDouble(-1e18);
        // The range first: casting a number that does not fit a long is undefined.
        if (!o[key].isDouble() || value < static_cast<double>(min) || value > static_cast<double>(max)
            || value != std::trunc(value))
        {
            return fail(where + ": \"" + key + "\" must be an integer from " + std::to_string(min) + " to "
                + std::to_string(max));
        }
        out = static_cast<long>(value);
        return true;
    }

    // Starts from the current port, so a missing key writes the same value back. The range check
    // makes the narrowing cast lossless; port 0 is accepted.
    bool port(const QJsonObject& o, const char* key, std::uint16_t& out, const std::string& where)
    {
        long value = out;
        if (!integer(o, key, 0, 65535, value, where))
            return false;
        out = static_cast<std::uint16_t>(value);
        return true;
    }

private:
    std::string* m_error;
};

} // namespace

// The starting point of fromJsonFile. Members not set here keep the initial values of
// CameraConfig.
CameraConfig CameraConfig::defaults()
{
    CameraConfig config;
    config.auth = AuthScheme::digest;
    config.user = "admin";
    config.rules = {
        {1, "Motion Hall", "Motion in the hall", "md", true, false},
        {2, "Line Crossing", "Someone crossed the gate line", "vca", true, false},
        {3, "Face Detection", "Faces at the entrance", "fd", false, false},
    };
    return config;
}

// Works on a local config and returns it at the end, so a failure halfway yields nullopt and no
// partly read configuration. Checks run in a fixed order and stop at the first problem, so one
// message is reported per call.
std::optional<CameraConfig> CameraConfig::fromJsonFile(const std::string& path, std::string* error)
{
    Reader r(error);
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
    {
        // The result of fail is ignored here because this function signals failure with nullopt,
        // not false.
        r.fail(path + ": " + file.errorString().toStdString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
    {
        r.fail(path + ": offset " + std::to_string(parseError.offset) + ": "
            + parseError.errorString().toStdString());
        return std::nullopt;
    }
    if (!document.isObject())
    {
        r.fail(path + ": the top level must be an object");
        return std::nullopt;
    }

    const QJsonObject root = document.object();
    CameraConfig config = defaults();
    std::string auth;
    const std::string& where = path;
    // "farm" is accepted as a key but not read here; readFarmSection takes it from the same file.
    // A new top-level key has to be added to this list as well as to the readers below.
    if (!r.checkKeys(root,
            {"bindAddress", "httpPort", "notificationPort", "auth", "user", "password", "unitName",
                "heartbeat", "rules", "farm"},
            where)
        || !r.text(root, "bindAddress", config.bindAddress, where)
        || !r.port(root, "httpPort", config.httpPort, where)
        || !r.port(root, "notificationPort", config.notificationPort, where)
        || !r.text(root, "auth", auth, where) || !r.text(root, "user", config.user, where)
        || !r.text(root, "password", config.password, where)
        || !r.text(root, "unitName", config.unitName, where))
    {
        return std::nullopt;
    }
    // Asks for the key and not for an empty string, so "auth": "" is an error instead of silently
    // keeping digest.
    if (root.contains("auth"))
    {
        if (auth == "none")
            config.auth = AuthScheme::none;
        else if (auth == "basic")
            config.auth = AuthScheme::basic;
        else if (auth == "digest")
            config.auth = AuthScheme::digest;
        else
        {
            r.fail(where + ": \"auth\" must be \"none\", \"basic\" or \"digest\"");
            return std::nullopt;
        }
    }

    if (root.contains("heartbeat"))
    {
        const std::string hbWhere = where + ": heartbeat";
        if (!root["heartbeat"].isObject())
        {
            r.fail(hbWhere + " must be an object");
            return std::nullopt;
        }
        const QJsonObject hb = root["heartbeat"].toObject();
        // Begins with the default, which the 1 to 300 check does not cover: integer tests a value
        // only when the key is present.
        long interval = config.heartbeat.intervalSeconds;
        if (!r.checkKeys(hb, {"enabled", "interval", "tcp"}, hbWhere)
            || !r.flag(hb, "enabled", config.heartbeat.enabled, hbWhere)
            || !r.flag(hb, "tcp", config.heartbeat.tcp, hbWhere)
            || !r.integer(hb, "interval", 1, 300, interval, hbWhere))
        {
            return std::nullopt;
        }
        config.heartbeat.intervalSeconds = static_cast<int>(interval);
        // Since a given interval is at least 1, this fires when the heartbeat is enabled, the file
        // names no interval and the default is below 1.
        if (config.heartbeat.enabled && interval < 1)
        {
            r.fail(hbWhere + ": \"interval\" is needed when it is enabled");
            return std::nullopt;
        }
    }

    if (root.contains("rules"))
    {
        if (!root["rules"].isArray())
        {
            r.fail(where + ": \"rules\" must be an array");
            return std::nullopt;
        }
        // A "rules" array replaces the default rules as a whole; an empty array leaves a camera
        // without rules.
        config.rules.clear();
        std::set<long> numbers;
        int index = 0;
        for (const QJsonValue value: root["rules"].toArray())
        {
            // The index counts from 0, so the first entry is reported as rules[0].
            const std::string ruleWhere = where + ": rules[" + std::to_string(index++) + "]";
            if (!value.isObject())
            {
                r.fail(ruleWhere + " must be an object");
                return std::nullopt;
            }
            const QJsonObject o = value.toObject();
            Rule rule;
            // -1 lies outside the accepted 0 to 1000000, so after the checks it can only mean that
            // the key was missing.
            long number = -1;
            if (!r.checkKeys(o, {"number", "name", "description", "eventType", "enabled", "tcpNotification"},
                    ruleWhere)
                || !r.integer(o, "number", 0, 1000000, number, ruleWhere)
                || !r.text(o, "name", rule.name, ruleWhere)
                || !r.text(o, "description", rule.description, ruleWhere)
                || !r.text(o, "eventType", rule.eventType, ruleWhere)
                || !r.flag(o, "enabled", rule.enabled, ruleWhere)
                || !r.flag(o, "tcpNotification", rule.tcpNotification, ruleWhere))
            {
                return std::nullopt;
            }
            if (number < 0)
            {
                r.fail(ruleWhere + ": \"number\" is missing");
                return std::nullopt;
            }
            // insert reports false for a number already in the set, so the second rule with that
            // number fails the whole file.
            if (!numbers.insert(number).second)
            {
                r.fail(ruleWhere + ": rule number " + std::to_string(number) + " is used twice");
                return std::nullopt;
            }
            // Fits an int because the number was limited to 1000000. Rules keep the order of the
            // file; nothing here sorts them.
            rule.number = static_cast<int>(number);
            config.rules.push_back(std::move(rule));
        }
    }
    return config;
}

} // namespace vca_sim
