#pragma once

// The camera's parameter CGI as pure logic: a query in, an answer body out, the camera state
// changed by updates. No sockets here, so the answers can be tested on their own.

#include <string>
#include <string_view>
#include <vector>

#include "vca_sim/camera_config.h"

namespace vca_sim::detail {

struct CgiState
{
    std::vector<Rule> rules; //< Ascending rule number, numbers distinct.
    Heartbeat heartbeat;
    std::string listenPort; //< The value answered for Event.Notify.tcp.listenport.
    std::size_t descriptionPadding = 0; //< Filler bytes after every description answered.
};

struct CgiAnswer
{
    std::string body;
    bool heartbeatChanged = false;
};

// Answers one query of /nvc-cgi/admin/param.fcgi (undecoded, as sent) and applies updates.
CgiAnswer answerCgiQuery(std::string_view query, CgiState& state);

// Sorts rules by number and drops later duplicates of a number.
std::vector<Rule> normalizeRules(std::vector<Rule> rules);

std::string percentDecode(std::string_view text);

} // namespace vca_sim::detail
