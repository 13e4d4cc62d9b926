#pragma once

#include <chrono>
#include <string>

namespace vca_sim::detail {

struct MessageFields
{
    std::string ip;
    std::string unitName;
    std::string type;
    std::string info;
    int ruleNumber = 0;
    std::string ruleName;
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// The body of a notification message: each of the nine keys introduced by a line feed.
std::string messageBody(const MessageFields& fields);

} // namespace vca_sim::detail
