#pragma once

// The texts of the plugin's log statements that tools read back (vca-host counts connections,
// reconnections and messages, and tells why a start failed, from them). The statements write
// these constants and the tools match them, so that a renamed text is renamed for both.
//
// A statement's text follows the print prefix of its source file ("manager.cpp: "); a tool
// matches a phrase only right there, so that text that came from a camera (an event type, a
// rule's name) later in a line is never taken for a statement.

#include <array>
#include <string_view>

namespace vek::mediaserver_plugins::metadata::vca::log_phrases {

// The print prefix of the manager's statements, which carry the camera's context.
inline constexpr std::string_view kManagerSource = "manager.cpp: ";

inline constexpr char kManagerCreated[] = "VCA metadata manager created";
inline constexpr char kManagerDestroyed[] = "VCA metadata manager destroyed";
inline constexpr char kConnected[] = "Connection to VCA camera notification server established";
inline constexpr char kMessageReceived[] = "Message received. Type = ";
// The cause of the step logged on the line before.
inline constexpr char kCause[] = "Cause: ";
inline constexpr char kRulesStateUnread[] = "Failed to read AVC-camera rules state.";

// The statements after which the manager waits for the reconnection delay: two that say so
// themselves, and the failures that dropConnection() writes at the head of its line.
inline constexpr char kNextAttempt[] = "Next connection attempt in";
inline constexpr char kConnectFailed[] =
    "Failed to connect to VCA camera notification server. Next connection attempt in";
inline constexpr char kReceiveFailed[] =
    "Receive failed. Connection broken or closed. Next connection attempt in";
inline constexpr char kSetUpFailed[] = "Failed to set up the connection to VCA camera notification server";
inline constexpr char kReadFailed[] = "Failed to read from VCA camera notification server";
inline constexpr char kReceivePassFailed[] = "Receive pass failed";
inline constexpr char kConnectionDropped[] = "Connection dropped. Next connection attempt in";
inline constexpr std::array<std::string_view, 5> kReconnectionScheduled = {
    kConnectFailed, kReceiveFailed, kSetUpFailed, kReadFailed, kReceivePassFailed};

// The file name of a source path, as the print prefix shows it; for a check at compile time
// that kManagerSource still names the manager's file.
constexpr std::string_view sourceFileName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The statement of a line's text when it is one of the manager's, without the print prefix;
// empty otherwise.
constexpr std::string_view managerStatement(std::string_view text)
{
    return text.starts_with(kManagerSource) ? text.substr(kManagerSource.size()) : std::string_view{};
}

} // namespace vek::mediaserver_plugins::metadata::vca::log_phrases
