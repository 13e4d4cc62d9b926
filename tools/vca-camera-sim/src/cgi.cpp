/*
 * Turns one raw query string into the text body the simulated camera answers, and applies updates
 * to the CgiState passed in by reference. answerCgiQuery splits and decodes the query into key and
 * value pairs, then chooses listing or updating by the action. Listing walks the comma-separated
 * group names and collects lines from the state; updating checks its values before writing them,
 * so a refused request leaves the state as it was. Refusals come back as bodies starting with #400
 * or #404. There is no locking here, so a caller that shares one state between threads has to
 * serialise the calls.
 */
#include "cgi.h"

#include "text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace vca_sim::detail {
namespace {

const char kCrLf[] = "\r\n";

// Succeeds only when from_chars consumes the text to its last character, so "12a", " 12" and "+12"
// give nullopt, as does a number too large for an int. A leading minus is accepted; range checks
// are left to the callers.
std::optional<int> parseInt(std::string_view text)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// An exact, lower-case match: "Yes", "true" and "1" give nullopt, which the callers report as a
// bad value instead of taking it for off.
std::optional<bool> parseSwitch(std::string_view text)
{
    if (text == "yes")
        return true;
    if (text == "no")
        return false;
    return std::nullopt;
}

const char* switchWord(bool on)
{
    return on ? "yes" : "no";
}

struct Param
{
    std::string key;
    std::string value;
};

// Splits before decoding, so an encoded %26 or %3D stays part of a key or value instead of acting
// as a separator. Order and duplicates are kept. "a=1&&b" gives {a, 1} and {b, empty}: the empty
// item is skipped.
std::vector<Param> parseQuery(std::string_view query)
{
    std::vector<Param> params;
    while (!query.empty())
    {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        // The last item needs its own case: npos + 1 wraps to 0, and substr(0) would hand back the
        // same text forever.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            params.push_back({percentDecode(item), {}});
        else
            params.push_back({percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1))});
    }
    return params;
}

// Returns the first match as a pointer into params, valid while that vector is unchanged. Later
// entries with the same key are ignored here, whereas in updateHealth the last one wins.
const Param* findParam(const std::vector<Param>& params, std::string_view key)
{
    for (const auto& p: params)
    {
        if (equalsNoCase(p.key, key))
            return &p;
    }
    return nullptr;
}

std::string notFound(std::string_view group)
{
    return "#404 not found group parameter: " + std::string(group) + kCrLf;
}

std::string badRequest(std::string_view what)
{
    return "#400 " + std::string(what) + kCrLf;
}

// The rule fields of the eventprofile group, with the camera's own spelling of their names.
enum class RuleField
{
    name,
    description,
    enable,
    tcpEnable,
};

// The order here is the order of the lines when a rule is listed without a field name. Requests
// match these names in any case, but the answer uses this spelling.
const std::pair<std::string_view, RuleField> kRuleFields[] = {
    {"name", RuleField::name},
    {"description", RuleField::description},
    {"enable", RuleField::enable},
    {"Notification.Tcp.enable", RuleField::tcpEnable},
};

std::string ruleLine(const Rule& rule, std::string_view fieldName, RuleField field, std::size_t padding)
{
    std::string line = "eventprofile.P" + std::to_string(rule.number) + "." + std::string(fieldName) + "=";
    switch (field)
    {
        case RuleField::name: line += rule.name; break;
        case RuleField::description:
            line += rule.description;
            line.append(padding, 'x');
            break;
        case RuleField::enable: line += switchWord(rule.enabled); break;
        case RuleField::tcpEnable: line += switchWord(rule.tcpNotification); break;
    }
    return line + kCrLf;
}

// The result points into state.rules so that update can write through it; adding or removing rules
// invalidates it. "P3", "p3" and "P03" find rule 3, while "P", "P*" and "P3x" give nullptr.
Rule* findRule(CgiState& state, std::string_view selector)
{
    // selector is "Pn" (any case of P).
    if (selector.size() < 2 || (selector[0] != 'P' && selector[0] != 'p'))
        return nullptr;
    const auto number = parseInt(selector.substr(1));
    if (!number)
        return nullptr;
    const auto it = std::find_if(
        state.rules.begin(), state.rules.end(), [&](const Rule& r) { return r.number == *number; });
    return it == state.rules.end() ? nullptr : &*it;
}

// Lines of one eventprofile group ("eventprofile.P*.name", "eventprofile.P3", ...), or nullopt
// when the camera has no such group.
std::optional<std::string> listEventProfile(std::string_view rest, CgiState& state)
{
    // Splits at the first dot only, because a field name can hold dots itself:
    // "P3.Notification.Tcp.enable" gives the selector P3 and the field Notification.Tcp.enable.
    const auto dot = rest.find('.');
    const auto selector = rest.substr(0, dot);
    const auto fieldText = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    // "P3." is refused here, since an empty field is read below as a request for all fields of the
    // rule.
    if (dot != std::string_view::npos && fieldText.empty())
        return std::nullopt;

    std::vector<const Rule*> selected;
    if (selector == "P*" || selector == "p*")
    {
        for (const auto& r: state.rules)
            selected.push_back(&r);
    }
    else if (const Rule* rule = findRule(state, selector))
    {
        selected.push_back(rule);
    }
    // Reached with an unknown rule number, and also with P* when the camera has no rules.
    if (selected.empty())
        return std::nullopt;

    std::string lines;
    if (fieldText.empty())
    {
        for (const Rule* r: selected)
        {
            for (const auto& [name, field]: kRuleFields)
                lines += ruleLine(*r, name, field, state.descriptionPadding);
        }
        return lines;
    }
    for (const auto& [name, field]: kRuleFields)
    {
        if (!equalsNoCase(fieldText, name))
            continue;
        for (const Rule* r: selected)
            lines += ruleLine(*r, name, field, state.descriptionPadding);
        return lines;
    }
    return std::nullopt;
}

std::optional<std::string> listGroup(std::string_view group, CgiState& state)
{
    // 13 is the length of "eventprofile."; update relies on the same number.
    if (startsWithNoCase(group, "eventprofile."))
        return listEventProfile(group.substr(13), state);
    if (equalsNoCase(group, "Event.Notify.tcp.listenport") || equalsNoCase(group, "Event.Notify.tcp"))
        return "Event.Notify.tcp.listenport=" + state.listenPort + kCrLf;
    if (equalsNoCase(group, "Event.Rule.health"))
    {
        const auto& hb = state.heartbeat;
        return std::string("Event.Rule.health.tcp=") + switchWord(hb.tcp) + kCrLf
            + "Event.Rule.health.enable=" + switchWord(hb.enabled) + kCrLf
            + "Event.Rule.health.interval=" + std::to_string(hb.intervalSeconds) + kCrLf;
    }
    return std::nullopt;
}

// The first unknown name discards the lines gathered so far and becomes the whole answer. The
// value is already decoded, so %2C separates names just as a comma does.
std::string list(const std::vector<Param>& params, CgiState& state)
{
    const Param* group = findParam(params, "group");
    if (!group || group->value.empty())
        return badRequest("missing group parameter");
    std::string body;
    std::string_view groups = group->value;
    while (true)
    {
        const auto comma = groups.find(',');
        const auto name = groups.substr(0, comma);
        const auto lines = listGroup(name, state);
        if (!lines)
            return notFound(name);
        body += *lines;
        // Tested after the name is handled, so "Event.Rule.health," asks for a second, empty name
        // and ends in a 404.
        if (comma == std::string_view::npos)
            break;
        groups = groups.substr(comma + 1);
    }
    return body;
}

CgiAnswer updateHealth(const std::vector<Param>& params, CgiState& state)
{
    // Changes are collected in a copy: with "interval=60&tcp=maybe" the second value is refused
    // and the 60 never reaches the state.
    Heartbeat next = state.heartbeat;
    bool any = false;
    for (const auto& p: params)
    {
        if (equalsNoCase(p.key, "action") || equalsNoCase(p.key, "group"))
            continue;
        any = true;
        if (equalsNoCase(p.key, "interval"))
        {
            const auto seconds = parseInt(p.value);
            if (!seconds || *seconds < 1 || *seconds > 300)
                return {badRequest("invalid value: interval=" + p.value + " (1 to 300)")};
            next.intervalSeconds = *seconds;
            continue;
        }
        const auto on = parseSwitch(p.value);
        if (!on)
            return {badRequest("invalid value: " + p.key + "=" + p.value + " (yes or no)")};
        if (equalsNoCase(p.key, "enable"))
            next.enabled = *on;
        else if (equalsNoCase(p.key, "tcp"))
            next.tcp = *on;
        else
            return {badRequest("unknown parameter: " + p.key)};
    }
    if (!any)
        return {badRequest("nothing to update")};
    // An interval in the request is at least 1 by now, so this refuses enabling a heartbeat when
    // the stored interval is below 1 and the request brings none.
    if (next.enabled && next.intervalSeconds < 1)
        return {badRequest("interval missing")};
    state.heartbeat = next;
    return {std::string("#200 OK") + kCrLf, true};
}

CgiAnswer update(const std::vector<Param>& params, CgiState& state)
{
    const Param* group = findParam(params, "group");
    if (!group || group->value.empty())
        return {badRequest("missing group parameter")};
    const std::string_view name = group->value;
    if (equalsNoCase(name, "Event.Rule.health"))
        return updateHealth(params, state);

    // eventprofile.Pn.Notification.tcp with enable=yes|no
    constexpr std::string_view kSuffix = ".Notification.tcp";
    // The length test comes first so that the subtraction below cannot wrap and the selector has
    // at least one character. "eventprofile.P1.Notification.tcp" has 32 characters, which leaves
    // 32 - 13 - 17 = 2 for "P1".
    if (startsWithNoCase(name, "eventprofile.") && name.size() > 13 + kSuffix.size()
        && equalsNoCase(name.substr(name.size() - kSuffix.size()), kSuffix))
    {
        Rule* rule = findRule(state, name.substr(13, name.size() - 13 - kSuffix.size()));
        if (!rule)
            return {notFound(name)};
        const Param* enable = findParam(params, "enable");
        if (!enable)
            return {badRequest("missing parameter: enable")};
        const auto on = parseSwitch(enable->value);
        if (!on)
            return {badRequest("invalid value: enable=" + enable->value + " (yes or no)")};
        rule->tcpNotification = *on;
        return {std::string("#200 OK") + kCrLf};
    }
    return {notFound(name)};
}

} // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An incomplete or non-hex escape
// such as "%4" or "%zz" is copied unchanged, and '+' stays a plus sign.
std::string percentDecode(std::string_view text)
{
    auto hex = [](char c) -> int
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0)
        {
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

// unique compares neighbours only, so the sort has to come first. Because it is stable, the
// earliest entry of a number leads its run and is the one kept: 3, 1, 3 becomes 1 and the first 3.
std::vector<Rule> normalizeRules(std::vector<Rule> rules)
{
    std::stable_sort(
        rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.number < b.number; });
    rules.erase(std::unique(rules.begin(), rules.end(),
                    [](const Rule& a, const Rule& b) { return a.number == b.number; }),
        rules.end());
    return rules;
}

CgiAnswer answerCgiQuery(std::string_view query, CgiState& state)
{
    const auto params = parseQuery(query);
    const Param* action = findParam(params, "action");
    if (!action)
        return {badRequest("missing action parameter")};
    // The key "action" is found in any case, but its value has to be lower case.
    if (action->value == "list")
        return {list(params, state)};
    if (action->value == "update")
        return update(params, state);
    return {badRequest("unknown action: " + action->value)};
}

} // namespace vca_sim::detail
