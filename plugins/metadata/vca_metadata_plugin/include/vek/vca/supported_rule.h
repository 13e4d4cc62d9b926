#pragma once

#include <chrono>
#include <cstdint>

#include <QtCore/QByteArray>

namespace vek::vca {

// One analytics rule of the camera (eventprofile.Pn).
struct SupportedRule
{
    QByteArray name;
    QByteArray description;
    std::int32_t ruleNumber = 0;
    bool enabled = false;
    bool tcpNotificationEnabled = false;
};

struct Heartbeat
{
    std::chrono::duration<std::int64_t> interval{0}; //< Valid: 1 to 300 seconds.
    bool enabled = false;
};

// The health heartbeat every camera is asked for.
inline constexpr std::chrono::seconds kHeartbeatInterval{13};

} // namespace vek::vca
