#include "options.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace vca_host {

const char* const kUsage = R"(Usage: vca-host [options]

Runs the VCA metadata plugin as a media server does: loads it, asks it for a camera
manager, starts fetching events and prints every event packet it delivers.

  --url URL            the camera's URL, e.g. http://192.168.1.20 or http://127.0.0.1:8080
                       (handed to the plugin as it is, as a server hands it)
  --cameras FILE       run many cameras at once: FILE is a JSON array with one object per
                       camera: {"url": ..., "user": ..., "passwordFile": FILE (or
                       "passwordEnv": NAME), "vendor": ... (default "CAP")}; a relative
                       password file is read beside FILE. With --seconds the run ends N s
                       after the starts began; the end prints a summary
  --vendor TEXT        vendor name in the camera description (default "CAP")
  --user NAME          camera user name
  --password-file FILE read the camera password from the first line of FILE
                       (or set the environment variable VCA_PASSWORD)
  --events all|ID,...  event type identifiers to fetch (default: all of the driver
                       manifest, in manifest order)
  --seconds N          stop after N seconds (default: run until SIGINT or SIGTERM)
  --plugin PATH        the plugin library (default: ../plugins/libvca_metadata_plugin.so
                       beside this program)
  --log FILE           where the plugin's log goes, "-" for standard error (default)
  --log-level N        the logging library's maximum level, 0 to 7 (default 6, the
                       plugin's level, so that its lines show)
  --manifest           print the plugin's name and driver manifest (with --url also the
                       camera's device manifest) and exit without starting
  --json               machine-readable output: one JSON object per line
  --churn F[/N]        with --cameras: every N seconds (default 60) stop and release a
                       random part F (0 to 1, e.g. 0.1) of the started cameras' managers,
                       then obtain and start them again, as a server does when cameras
                       are edited or come and go (with --seconds, none in the last N
                       seconds, so that the restarts can finish)
  --check              diagnose the camera step by step (needs --url) and exit
  --check-load PATH    whether the plugin file PATH can be loaded on this machine: the
                       libraries it needs and where the loader finds them, what is
                       missing, then a load in a process of its own; exit (--json: one
                       object per library and a verdict)
  --help               this text

The password is never accepted as an option value and never printed.
Exit status: 0 normal run, 1 a camera not served or not started (or a --check step
failed), 2 bad usage or a bad cameras file, 3 the plugin cannot be loaded (or --check-load
found a problem).
)";

namespace {

bool parseInt(const std::string& text, int minimum, int maximum, int* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

// "F" or "F/N": a part of 0 to 1 (above 0) and a period of whole seconds, 1 or more.
bool parseChurn(const std::string& text, double* fraction, int* seconds)
{
    const std::size_t slash = text.find('/');
    const std::string part = text.substr(0, slash);
    if (part.empty())
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(part.c_str(), &end);
    if (*end != '\0' || !(parsed > 0.0 && parsed <= 1.0))
        return false;
    if (slash != std::string::npos && !parseInt(text.substr(slash + 1), 1, 1'000'000, seconds))
        return false;
    *fraction = parsed;
    return true;
}

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t begin = 0;
    while (begin <= text.size())
    {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            items.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return items;
}

} // namespace

std::optional<Options> parseOptions(int argc, char** argv, std::string* error)
{
    Options options;
    std::string passwordFile;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string* target) -> bool
        {
            if (i + 1 >= argc)
            {
                *error = std::string(arg) + " needs a value";
                return false;
            }
            *target = argv[++i];
            return true;
        };

        std::string text;
        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
        }
        else if (arg == "--url")
        {
            if (!value(&options.url))
                return std::nullopt;
        }
        else if (arg == "--cameras")
        {
            if (!value(&options.camerasFile))
                return std::nullopt;
        }
        else if (arg == "--vendor")
        {
            if (!value(&options.vendor))
                return std::nullopt;
        }
        else if (arg == "--user")
        {
            if (!value(&options.user))
                return std::nullopt;
        }
        else if (arg == "--password" || arg.starts_with("--password="))
        {
            *error = "the password is not taken on the command line (other users can read it "
                     "there): set VCA_PASSWORD or use --password-file FILE";
            return std::nullopt;
        }
        else if (arg == "--password-file")
        {
            if (!value(&passwordFile))
                return std::nullopt;
        }
        else if (arg == "--events")
        {
            if (!value(&text))
                return std::nullopt;
            options.allEvents = text == "all";
            if (!options.allEvents)
            {
                options.events = splitList(text);
                if (options.events.empty())
                {
                    *error = "--events needs \"all\" or a comma-separated list of identifiers";
                    return std::nullopt;
                }
            }
        }
        else if (arg == "--seconds")
        {
            int seconds = 0;
            if (!value(&text))
                return std::nullopt;
            if (!parseInt(text, 0, 100'000'000, &seconds))
            {
                *error = "--seconds needs a whole number of seconds, 0 or more";
                return std::nullopt;
            }
            options.seconds = seconds;
        }
        else if (arg == "--plugin")
        {
            if (!value(&options.pluginPath))
                return std::nullopt;
        }
        else if (arg == "--log")
        {
            if (!value(&options.logPath))
                return std::nullopt;
        }
        else if (arg == "--log-level")
        {
            int level = 0;
            if (!value(&text))
                return std::nullopt;
            if (!parseInt(text, 0, 7, &level))
            {
                *error = "--log-level needs a number from 0 to 7";
                return std::nullopt;
            }
            options.logLevel = level;
        }
        else if (arg == "--manifest")
        {
            options.manifestOnly = true;
        }
        else if (arg == "--json")
        {
            options.json = true;
        }
        else if (arg == "--churn")
        {
            if (!value(&text))
                return std::nullopt;
            if (!parseChurn(text, &options.churnFraction, &options.churnSeconds))
            {
                *error = "--churn needs a part of the cameras above 0 and at most 1, and optionally a period "
                         "in whole seconds: e.g. 0.1 or 0.1/60";
                return std::nullopt;
            }
        }
        else if (arg == "--check")
        {
            options.check = true;
        }
        else if (arg == "--check-load")
        {
            if (!value(&options.checkLoadPath))
                return std::nullopt;
        }
        else
        {
            *error = "unknown option " + std::string(arg);
            return std::nullopt;
        }
    }

    if (options.help)
        return options;

    if (options.churnFraction > 0.0 && (options.camerasFile.empty() || options.manifestOnly))
    {
        *error = "--churn restarts cameras of a --cameras run: give it with --cameras and without --manifest";
        return std::nullopt;
    }
    if (!options.camerasFile.empty())
    {
        if (!options.url.empty() || options.check)
        {
            *error = "--cameras runs the cameras of its file: give it without --url and --check";
            return std::nullopt;
        }
        if (!options.user.empty() || !passwordFile.empty() || options.vendor != "CAP")
        {
            *error = "with --cameras the user, password and vendor of each camera come from the file";
            return std::nullopt;
        }
        return options;
    }

    if (!passwordFile.empty())
    {
        if (!readPasswordFile(passwordFile, &options.password))
        {
            *error = "cannot read the password file " + passwordFile;
            return std::nullopt;
        }
    }
    else if (const char* password = std::getenv("VCA_PASSWORD"))
    {
        options.password = password;
    }

    if (options.check && options.url.empty())
    {
        *error = "--check needs --url";
        return std::nullopt;
    }
    if (!options.manifestOnly && !options.check && options.checkLoadPath.empty() && options.url.empty())
    {
        *error = "--url is needed to run a camera (or --cameras FILE, or --manifest)";
        return std::nullopt;
    }
    return options;
}

bool readPasswordFile(const std::string& path, std::string* password)
{
    std::ifstream file(path);
    if (!file)
        return false;
    password->clear();
    std::getline(file, *password);
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    return !file.bad();
}

} // namespace vca_host
