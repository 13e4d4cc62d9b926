#pragma once

// What a simulated camera is made of: its rules, heartbeat, credentials, ports and the
// faults it plays. Plain values; the JSON reader is CameraConfig::fromJsonFile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vca_sim {

enum class AuthScheme
{
    none,
    basic,
    digest, //< RFC 7616, MD5, qop=auth
};

struct Rule
{
    int number = 0;
    std::string name;
    std::string description;
    std::string eventType = "md"; //< The "type" of the rule's notification messages.
    bool enabled = false;
    bool tcpNotification = false;
};

struct Heartbeat
{
    bool enabled = false;
    int intervalSeconds = 0;
    bool tcp = true; //< Heartbeats go out on the notification connections only while this is on.
};

// What the notification server does with its connections instead of serving them well.
enum class StreamFault
{
    none,
    reset, //< Every accepted connection is reset (RST) a second after it was accepted.
    // Every message it would send (heartbeats, fired rules), and a first burst at accept, is
    // replaced by bytes that are not a message.
    garbage,
    // Likewise replaced by a message whose size field declares more than 4096 bytes.
    oversize,
};

struct CameraConfig
{
    std::string bindAddress = "127.0.0.1";
    std::uint16_t httpPort = 0; //< 0: the system picks a free port.
    std::uint16_t notificationPort = 0;
    AuthScheme auth = AuthScheme::none;
    std::string user;
    std::string password;
    std::string unitName = "VCA-SIM";
    std::vector<Rule> rules;
    // State before the first health update; off, as on a camera nobody has configured yet.
    Heartbeat heartbeat;

    // Faults of the whole camera (a query's own faults are QueryFault).
    StreamFault streamFault = StreamFault::none;
    std::chrono::milliseconds answerDelay{0}; //< Every authorized CGI answer's head waits this long.
    // Filler bytes appended to every rule description in CGI answers: an oversize field.
    std::size_t descriptionPadding = 0;

    // The camera that vca-camera-sim serves when it is told nothing else: Digest login as
    // "admin" and three rules (two enabled). A configuration file changes only what it names.
    static CameraConfig defaults();

    // Reads a JSON configuration file over defaults(); nullopt with `error` set when it cannot
    // be read.
    static std::optional<CameraConfig> fromJsonFile(const std::string& path, std::string* error);
};

} // namespace vca_sim
