/*
 * Turns the command line into Options and lays those over the farm section of the configuration
 * file. parseOptions() checks each argument by itself and keeps values in optionals, so that
 * farmSettings() can tell an option left out from one that was given. farmSettings() runs second,
 * once the file's settings are known, and checks the combinations that a single argument cannot
 * show. Both report bad usage through the error string and a nullopt result, and print nothing.
 */
#include "options.h"

#include <charconv>
#include <string_view>

namespace vca_sim::cli {

// The extern declaration in options.h gives this constant external linkage; a const pointer
// defined without it would be local to this file. The text repeats limits enforced in the code,
// such as 1 to 100000 cameras in parseOptions(), so both have to change together.
const char* const kUsage = R"(Usage: vca-camera-sim [options]

A simulated VCA camera: the parameter CGI over HTTP and the TCP notification server. With
--cameras N, a farm of N such cameras in one process.

Options:
  -c, --config FILE            read the camera (and the farm) from a JSON file (see below)
      --bind ADDRESS           listen on ADDRESS (default 127.0.0.1; anything else exposes
                               the camera to the network)
      --http-port N            port of the CGI (default: from the file, else a free port)
      --notification-port N    port of the notification server (likewise)
      --auth none|basic|digest authentication of the CGI (default digest)
      --user NAME              user name (default admin)
      --password-file FILE     write the camera's password to FILE (mode 0600), for
                               "vca-host --password-file FILE"
      --scene                  fire the rules on a schedule: "md" rules every 4 s, the
                               others every 16 s (on every camera of a farm)
      --interactive            fire rules typed on standard input: a rule number or an
                               event type; "rules" lists them, "quit" ends
  -h, --help                   this text

Farm:
      --cameras N              serve N cameras (1 to 100000), each with its own CGI and
                               notification port
      --cameras-file PATH      where the farm writes its cameras file, which
                               "vca-host --cameras PATH" reads as it is (needed with
                               --cameras); the password files (mode 0600) go to the
                               directory "<PATH without .json>-passwords" beside it
      --base-port P            camera i listens on P+2i (CGI) and P+2i+1 (notifications);
                               default: ports the system picks
      --faults MIX             the faults of the farm, each a number of cameras or a
                               percentage, spread evenly over the farm; the others are
                               healthy. E.g. --faults refuse=10%,wrong-password=2,slow=5%
                                 refuse          the notification port refuses
                                 reset           notification connections are reset after 1 s
                                 silent          accepts, sends nothing (no heartbeat)
                                 garbage         sends bytes that are not messages
                                 slow            every CGI answer comes after --slow-delay
                                 basic           Basic authentication only
                                 wrong-password  the password file holds a wrong password
                                 oversize        CGI descriptions over 1 MiB, messages that
                                                 declare 5000 bytes
      --slow-delay MS          delay of a slow camera's answers (default 3000)
      --io-threads N           I/O threads that serve the farm (default 4)
      --quiet                  no line per request and connection

The password comes from the configuration file ("password"); without one, a random
password is generated at every start (for each camera of a farm). It is never printed: a
camera's generated password is written to --password-file FILE, or else to a new private
directory under $TMPDIR (or /tmp) that the start-up lines name; a farm's go to its password
files. There is no built-in password.

A farm needs about 4 descriptors per camera: it raises its soft limit to the hard one and
says up front how many cameras fit. Beyond that, start several farms with different
--base-port values (and cameras files).

Configuration file (every key optional; a key left out keeps the default that the program
has without a file: Digest login as "admin", and rules 1 "Motion Hall" (md), 2 "Line
Crossing" (vca) enabled and 3 "Face Detection" (fd) disabled):
  {
    "bindAddress": "127.0.0.1", "httpPort": 8080, "notificationPort": 8000,
    "auth": "digest", "user": "admin", "password": "change-me", "unitName": "VCA-SIM",
    "heartbeat": {"enabled": false, "interval": 13},
    "rules": [
      {"number": 1, "name": "Motion", "description": "Hall", "eventType": "md",
       "enabled": true, "tcpNotification": false}
    ],
    "farm": {"cameras": 200, "camerasFile": "cameras.json", "basePort": 20000,
             "faults": {"refuse": "10%", "wrong-password": 2}, "slowDelayMs": 3000,
             "ioThreads": 4}
  }
Options given on the command line win over the file's.

Exit status: 0 stopped by SIGINT or SIGTERM (or "quit"), 1 the camera or farm cannot start
(a configuration file that cannot be read, a port taken, too few descriptors), 2 bad usage.
)";

namespace {

// Accepts the text only if all of it is one number in the range, both ends included.
// std::from_chars skips no blanks and takes no plus sign, so " 80" and "+80" fail; "80x" fails
// because parsing stops before the end, and a value too big for the type fails through ec. "-5"
// parses as a long and is then refused by a minimum of 0.
template<typename Number>
std::optional<Number> parseNumber(std::string_view text, Number minimum, Number maximum)
{
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < minimum
        || value > maximum)
        return std::nullopt;
    return value;
}

} // namespace

// Stops at the first bad argument, so one problem is reported and the options read so far are
// discarded. A repeated option overwrites its earlier value. --help only sets a flag: a bad
// argument after it still makes the call fail. The error string must be empty on entry, since some
// branches write their message only if there is none yet.
std::optional<Options> parseOptions(int argc, const char* const* argv, std::string* error)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        std::string_view text;
        const auto value = [&]() -> bool
        {
            // Taking a value advances i, so the outer loop does not read it as an option. Text
            // that starts with dashes is taken too: "--user --quiet" sets the user to "--quiet".
            if (i + 1 >= argc)
            {
                *error = std::string(arg) + " needs a value";
                return false;
            }
            text = argv[++i];
            return true;
        };
        // Reads a whole number from minimum to maximum into `target`.
        const auto number = [&](auto& target, long minimum, long maximum, const char* what) -> bool
        {
            if (!value())
                return false;
            const auto parsed = parseNumber<long>(text, minimum, maximum);
            if (!parsed)
            {
                *error = std::string(arg) + " needs " + what + " from " + std::to_string(minimum) + " to "
                    + std::to_string(maximum) + ", not \"" + std::string(text) + "\"";
                return false;
            }
            // The targets are optionals, so the cast goes to the type inside them. It loses
            // nothing as long as the caller's maximum fits that type, as 65535 does for the 16-bit
            // ports.
            target = static_cast<std::remove_reference_t<decltype(*target)>>(*parsed);
            return true;
        };

        bool ok = true;
        // In the branches that store a string, the comma expression turns the assignment into
        // true, so ok is false only if the value was missing.
        if (arg == "-h" || arg == "--help")
            options.help = true;
        else if (arg == "-c" || arg == "--config")
            ok = value() && (options.configPath = std::string(text), true);
        else if (arg == "--bind")
            ok = value() && (options.bind = std::string(text), true);
        else if (arg == "--http-port")
            ok = number(options.httpPort, 0, 65535, "a port");
        else if (arg == "--notification-port")
            ok = number(options.notificationPort, 0, 65535, "a port");
        else if (arg == "--auth")
        {
            ok = value();
            if (ok && text == "none")
                options.auth = AuthScheme::none;
            else if (ok && text == "basic")
                options.auth = AuthScheme::basic;
            else if (ok && text == "digest")
                options.auth = AuthScheme::digest;
            else if (ok)
            {
                *error = "--auth must be none, basic or digest, not \"" + std::string(text) + "\"";
                ok = false;
            }
        }
        else if (arg == "--user")
            ok = value() && (options.user = std::string(text), true);
        else if (arg == "--password-file")
        {
            // An empty argument passes value() but is no path. The error is still empty then and
            // gets its own text, while a missing value keeps the message from value().
            ok = value() && !text.empty();
            if (ok)
                options.passwordFile = std::string(text);
            else if (error->empty())
                *error = "--password-file needs a path";
        }
        else if (arg == "--scene")
            options.scene = true;
        else if (arg == "--interactive")
            options.interactive = true;
        else if (arg == "--quiet")
            options.quiet = true;
        else if (arg == "--cameras")
            ok = number(options.cameras, 1, 100000, "a number of cameras");
        else if (arg == "--base-port")
            ok = number(options.basePort, 1, 65535, "a port");
        else if (arg == "--io-threads")
            ok = number(options.ioThreads, 1, 64, "a number of threads");
        else if (arg == "--slow-delay")
            ok = number(options.slowDelayMs, 0, 600000, "milliseconds");
        else if (arg == "--cameras-file")
        {
            // Empty is refused here because farmSettings() treats an empty path as none given.
            ok = value() && !text.empty();
            if (ok)
                options.camerasFile = std::string(text);
            else if (error->empty())
                *error = "--cameras-file needs a path";
        }
        else if (arg == "--faults")
        {
            ok = value();
            std::string mixError;
            if (ok)
                options.faults = parseFaultMix(text, &mixError);
            // Without a value the mix is not parsed and the message from value() stands. Whether
            // the mix fits the number of cameras is checked in farmSettings(), since --cameras may
            // come later or the count may be in the file.
            if (ok && !options.faults)
            {
                *error = "--faults: " + mixError;
                ok = false;
            }
        }
        else if (arg == "--password" || arg.starts_with("--password="))
        {
            *error = "the password is not taken on the command line (other users can read it there): "
                     "put it in the configuration file (\"password\")";
            // The message does not repeat the argument, so a password typed here is not echoed.
            ok = false;
        }
        else
        {
            *error = "unknown option " + std::string(arg);
            ok = false;
        }
        if (!ok)
            return std::nullopt;
    }
    return options;
}

// The settings parameter arrives as a copy of the file's farm section, and the options overwrite
// it before the checks, which therefore see the combined result. With 200 cameras in the file,
// --base-port is accepted without --cameras, and --cameras 50 replaces the 200.
std::optional<FarmSettings> farmSettings(const Options& options, FarmSettings settings, std::string* error)
{
    if (options.cameras)
        settings.cameras = *options.cameras;
    if (options.basePort)
        settings.basePort = *options.basePort;
    if (options.faults)
        settings.faults = *options.faults;
    if (options.ioThreads)
        settings.ioThreads = *options.ioThreads;
    if (options.camerasFile)
        settings.camerasFile = *options.camerasFile;
    if (options.slowDelayMs)
        settings.slowDelay = std::chrono::milliseconds(*options.slowDelayMs);

    // Fields from the file do not count here: a farm section with a base port but no cameras
    // passes and means a single camera. --cameras is not in the list because its minimum of 1
    // already makes the count nonzero.
    const bool farmOption =
        options.basePort || options.faults || options.ioThreads || options.camerasFile || options.slowDelayMs;
    if (settings.cameras == 0)
    {
        if (farmOption)
        {
            *error = "--base-port, --faults, --io-threads, --cameras-file and --slow-delay are for a farm: "
                     "give --cameras N too";
            return std::nullopt;
        }
        return settings;
    }
    // From here on there is a farm, whether its size came from the option or the file, so options
    // meant for one camera are refused rather than ignored.
    if (options.passwordFile)
    {
        *error = "--password-file is for one camera; a farm's passwords go to the password files beside "
                 "its cameras file";
        return std::nullopt;
    }
    if (options.interactive)
    {
        *error = "--interactive drives one camera; a farm takes --scene";
        return std::nullopt;
    }
    if (options.httpPort || options.notificationPort)
    {
        *error = "a farm's ports come from --base-port P (camera i: P+2i and P+2i+1), not --http-port or "
                 "--notification-port";
        return std::nullopt;
    }
    if (settings.camerasFile.empty())
    {
        *error = "a farm needs --cameras-file PATH: the cameras file and the password files are the only "
                 "way to reach its cameras";
        return std::nullopt;
    }
    // The last camera has index N-1 and its second port is P+2(N-1)+1 = P+2N-1, so 200 cameras
    // from 20000 reach 20399. A base port of 0 leaves the choice to the system, and there is no
    // range to check.
    if (settings.basePort != 0 && settings.basePort + 2L * settings.cameras - 1 > 65535)
    {
        *error = std::to_string(settings.cameras) + " cameras from base port "
            + std::to_string(settings.basePort) + " need ports up to "
            + std::to_string(settings.basePort + 2L * settings.cameras - 1)
            + ", beyond 65535: choose a lower --base-port or fewer cameras";
        return std::nullopt;
    }
    // assignFaults() is called only to learn whether the mix fits; its result is dropped. It runs
    // on the final count and mix, so shares from the file are checked too, and their error also
    // carries the --faults prefix.
    std::string mixError;
    if (!assignFaults(settings.cameras, settings.faults, &mixError))
    {
        *error = "--faults: " + mixError;
        return std::nullopt;
    }
    return settings;
}

} // namespace vca_sim::cli
