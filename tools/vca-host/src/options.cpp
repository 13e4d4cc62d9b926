/*
 * Turns the command line into one Options value, or into a single error text that the caller
 * prints. parseOptions first walks the arguments, splitting each into a name and a value and
 * checking the value on its own. Only when all of them are read does it check how the options
 * combine, check the URL and fetch the password, so the order in which options are given does not
 * matter to those checks. The small parsers write their result only on success, and checkUrl can
 * be used apart from the command line.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include <vca_host/shown_text.h>
#include <vca_host/support.h>

#include "files.h"

namespace vca_host {

// Printed as it stands for --help. The first closing parenthesis followed directly by a double
// quote ends this raw string, so the text must not contain that pair. Limits named here, such as 0
// to 7 for --log-level, are enforced separately in parseOptions: change both together.
const char* const kUsage = R"(Usage: vca-host [options]

Runs the VCA metadata plugin as a media server does: loads it, asks it for a camera
manager, starts fetching events and prints every event packet it delivers.
Options take their value as --opt VALUE or --opt=VALUE.

  --url URL            the camera's URL, e.g. http://192.168.1.20 or http://127.0.0.1:8080
                       (handed to the plugin as it is, as a server hands it; without
                       user:password@: give --user and the password as below)
  --cameras FILE       run many cameras at once: FILE is a JSON array with one object per
                       camera: {"url": ..., "user": ..., "passwordFile": FILE (or
                       "passwordEnv": NAME), "vendor": ... (default "CAP"), "name": ...};
                       a relative password file is read beside FILE. Keep FILE private:
                       it leads to the passwords. With --seconds the run ends N s after
                       the starts began; the end prints a summary
  --vendor TEXT        vendor name in the camera description (default "CAP")
  --user NAME          camera user name
  --password-file FILE read the camera password from the first line of FILE (a regular
                       file of at most 4 KiB, best mode 0600), or set VCA_PASSWORD
  --events all|E,...   the event types to fetch, by identifier or by the driver manifest's
                       internal name (md, vca, fd); default: all, in manifest order
  --seconds N          stop after N seconds (default: run until SIGINT or SIGTERM)
  --plugin PATH        the plugin library (default: ../plugins/libvca_metadata_plugin.so
                       beside this program)
  --log FILE           where the plugin's log goes, "-" for standard error; default: the
                       file vca-host-<process id>.log in the current directory, named at
                       the end of the run
  --log-level N        the logging library's maximum level, 0 to 7 (default 6, the
                       plugin's level, so that its lines show; below 6 the log holds
                       none of them)
  --manifest           print the plugin's name and driver manifest (with --url also the
                       camera's device manifest) and exit without starting
  --json               machine-readable output: one JSON object per line
  --churn F[/N]        with --cameras: every N seconds (default 60) stop and release a
                       random part F (0 to 1, e.g. 0.1) of the started cameras' managers,
                       then obtain and start them again, as a server does when cameras
                       are edited or come and go (with --seconds, none in the last N
                       seconds, so that the restarts can finish)
  --start-threads N    with --cameras: at most N starts at once, each on a host thread
                       of its own (default: every camera's start at once)
  --check              diagnose the camera step by step (needs --url) and exit
  --check-load PATH    whether the plugin file PATH can be loaded on this machine: the
                       libraries it needs and where the loader finds them, what is
                       missing, then a load in a process of its own; exit (--json: one
                       object per library and a verdict)
  --help               this text

The password is never accepted as an option value and never printed.
Exit status: 0 normal run, 1 a camera not served or not started (or a --check step
failed), 2 bad usage, a bad cameras or password file, or a log that cannot be opened,
3 the plugin cannot be loaded (or --check-load found a problem).
)";

namespace {

// Accepts a decimal number as strtol reads it, with nothing after it, from minimum to maximum
// inclusive. On failure *value keeps what it had.
bool parseInt(const std::string& text, int minimum, int maximum, int* value)
{
    // For an empty text strtol gives 0 and leaves end at the terminator, so "" would pass as 0
    // wherever the minimum is 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // "12x" leaves end at the x and is refused. A number too large for long comes back as LONG_MAX
    // or LONG_MIN, which lies outside the ranges used here, so errno need not be looked at.
    if (*end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

// "F" or "F/N": a part of 0 to 1 (above 0) and a period of whole seconds, 1 or more.
bool parseChurn(const std::string& text, double* fraction, int* seconds)
{
    // "0.1/60" gives the part "0.1" and the period "60". Without a slash the position is npos, and
    // substr(0, npos) takes the whole text as the part.
    const std::size_t slash = text.find('/');
    const std::string part = text.substr(0, slash);
    if (part.empty())
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(part.c_str(), &end);
    // The range is written as a negated test because strtod also reads "nan": each comparison with
    // it is false, so the negation refuses it.
    if (*end != '\0' || !(parsed > 0.0 && parsed <= 1.0))
        return false;
    // Without a slash *seconds is left alone, so the caller's default period stays. "0.1/" has an
    // empty period, which parseInt refuses.
    if (slash != std::string::npos && !parseInt(text.substr(slash + 1), 1, 1'000'000, seconds))
        return false;
    *fraction = parsed;
    return true;
}

// Splits at commas and drops empty items: "md,,vca" gives md and vca, and "," gives an empty list,
// which --events refuses.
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
        // After the last item end is the text's size, so begin becomes size + 1 and the loop ends.
        begin = end + 1;
    }
    return items;
}

} // namespace

bool checkUrl(const std::string& url, std::string* error)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return true; //< Handed to the plugin as it is, which tells what it makes of it.
    const std::size_t begin = scheme + 3;
    // With no path, query or fragment find_first_of gives npos, the largest value, so min falls
    // back to the end of the URL.
    const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
    std::string_view authority = std::string_view(url).substr(begin, end - begin);
    // Cut at the last '@', so that one inside a password is not taken for the end of the user
    // information.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // The error texts are printed, so they quote this form and not the URL as given.
    const std::string shown = withoutUserInfo(url);
    std::size_t hostEnd = 0;
    // An IPv6 address in brackets has colons of its own; looking for the first colon would cut it
    // short.
    if (authority.starts_with('['))
    {
        hostEnd = authority.find(']');
        if (hostEnd == std::string_view::npos)
        {
            *error = "the URL " + shown + " has an unclosed \"[\" in its host";
            return false;
        }
        ++hostEnd;
    }
    else
    {
        hostEnd = std::min(authority.find(':'), authority.size());
    }
    if (hostEnd == 0 || (authority.starts_with('[') && hostEnd == 2))
    {
        *error = "the URL " + shown + " has no host: give e.g. http://192.168.1.20";
        return false;
    }
    std::string_view port = authority.substr(hostEnd);
    if (port.empty())
        return true;
    // Reached only after a bracketed host, as in "[::1]8080": any other host ends at a colon or at
    // the end of the authority.
    if (!port.starts_with(':'))
    {
        *error = "the URL " + shown + " has text after its host: give e.g. http://192.168.1.20:8080";
        return false;
    }
    port.remove_prefix(1);
    int number = 0;
    // A colon with nothing after it ends up here too, since parseInt refuses an empty text.
    if (!parseInt(std::string(port), 1, 65535, &number))
    {
        *error = "the URL " + shown + " has an invalid port \"" + std::string(port)
            + "\": a port is a number from 1 to 65535";
        return false;
    }
    return true;
}

bool hasUserInfo(const std::string& url)
{
    return withoutUserInfo(url) != url;
}

// Returns nothing with *error set at the first problem found. When an option is repeated, the
// later value replaces the earlier one.
std::optional<Options> parseOptions(int argc, char** argv, std::string* error)
{
    Options options;
    std::string passwordFile;
    // Sets the error and yields the empty result, so that each refusal is one return statement.
    const auto fail = [&](std::string text) -> std::optional<Options>
    {
        *error = std::move(text);
        return std::nullopt;
    };
    // A new option needs an entry in one of these lists and a branch in the chain below. With the
    // entry alone it is accepted and ignored; with the branch alone it is refused as unknown
    // before the branch is reached.
    static const std::string_view kFlags[] = {"--help", "-h", "--manifest", "--json", "--check"};
    static const std::string_view kValued[] = {"--url", "--cameras", "--vendor", "--user", "--password-file",
        "--events", "--seconds", "--plugin", "--log", "--log-level", "--churn", "--check-load",
        "--start-threads"};
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view whole = argv[i];
        // "--opt=value" and "--opt value" alike.
        std::string_view name = whole;
        std::optional<std::string> inlineValue;
        if (whole.starts_with("--"))
        {
            if (const std::size_t equals = whole.find('='); equals != std::string_view::npos)
            {
                name = whole.substr(0, equals);
                inlineValue = std::string(whole.substr(equals + 1));
            }
        }
        if (name == "--password")
        {
            // Not even the value is repeated.
            return fail("the password is not taken on the command line (other users can read it there): "
                        "set VCA_PASSWORD or use --password-file FILE");
        }
        const bool flag = std::find(std::begin(kFlags), std::end(kFlags), name) != std::end(kFlags);
        const bool valued = std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued);
        if (!flag && !valued)
        {
            if (!whole.starts_with('-'))
                return fail("unexpected argument \"" + shownText(whole) + "\" (options begin with --)");
            // Shows the name without what followed '=', which could be something private.
            return fail("unknown option " + shownText(name));
        }
        if (flag && inlineValue)
            return fail(std::string(name) + " takes no value");
        std::string value;
        if (valued)
        {
            // The next argument is taken whatever it looks like: "--user --json" sets the user to
            // "--json". The ++i keeps it from being read again as an option.
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 < argc)
                value = argv[++i];
            else
                return fail(std::string(name) + " needs a value");
        }

        if (name == "--help" || name == "-h")
            options.help = true;
        else if (name == "--manifest")
            options.manifestOnly = true;
        else if (name == "--json")
            options.json = true;
        else if (name == "--check")
            options.check = true;
        else if (name == "--url")
            options.url = value;
        else if (name == "--cameras")
            options.camerasFile = value;
        else if (name == "--vendor")
            options.vendor = value;
        else if (name == "--user")
            options.user = value;
        else if (name == "--password-file")
            passwordFile = value;
        else if (name == "--plugin")
            options.pluginPath = value;
        else if (name == "--check-load")
            options.checkLoadPath = value;
        else if (name == "--log")
        {
            // An empty logPath means "not given" to chooseLogPath in main.cpp, which would then
            // quietly pick its own default.
            if (value.empty())
                return fail("--log needs a file, or \"-\" for standard error");
            options.logPath = value;
        }
        else if (name == "--events")
        {
            // Clearing first makes a second --events replace the first. The names are matched
            // later, in run, because that needs the driver manifest of the loaded plugin.
            options.allEvents = value == "all";
            options.events.clear();
            if (!options.allEvents)
            {
                options.events = splitList(value);
                if (options.events.empty())
                    return fail(
                        "--events needs \"all\" or a comma-separated list of event type identifiers or "
                        "internal names (md, vca ...)");
            }
        }
        else if (name == "--seconds")
        {
            int seconds = 0;
            if (!parseInt(value, 0, 100'000'000, &seconds))
                return fail("--seconds needs a whole number of seconds, 0 or more");
            // Zero differs from leaving the option out: it sets a deadline that is due at once,
            // while an unset value means no deadline.
            options.seconds = seconds;
        }
        else if (name == "--log-level")
        {
            int level = 0;
            if (!parseInt(value, 0, 7, &level))
                return fail("--log-level needs a number from 0 to 7");
            options.logLevel = level;
        }
        else if (name == "--start-threads")
        {
            if (!parseInt(value, 1, 100'000, &options.startThreads))
                return fail("--start-threads needs a number from 1 to 100000");
        }
        else if (name == "--churn")
        {
            if (!parseChurn(value, &options.churnFraction, &options.churnSeconds))
                return fail(
                    "--churn needs a part of the cameras above 0 and at most 1, and optionally a period "
                    "in whole seconds: e.g. 0.1 or 0.1/60");
        }
    }

    // Comes before the checks of combinations, so --help works beside an incomplete command line;
    // a bad argument anywhere still fails first.
    if (options.help)
        return options;

    if (options.churnFraction > 0.0 && (options.camerasFile.empty() || options.manifestOnly))
        return fail(
            "--churn restarts cameras of a --cameras run: give it with --cameras and without --manifest");
    if (!options.camerasFile.empty())
    {
        if (!options.url.empty() || options.check)
            return fail("--cameras runs the cameras of its file: give it without --url and --check");
        // Compares with the default vendor, so an explicit "--vendor CAP" passes unnoticed.
        if (!options.user.empty() || !passwordFile.empty() || options.vendor != "CAP")
            return fail("with --cameras the user, password and vendor of each camera come from the file");
        // Leaves before the password is fetched: VCA_PASSWORD is not read here for a --cameras
        // run.
        return options;
    }

    if (!options.url.empty())
    {
        // Runs before checkUrl, so a URL carrying a password is refused for that reason first, and
        // is shown without it.
        if (hasUserInfo(options.url))
            return fail("the URL " + shownText(withoutUserInfo(options.url))
                + " is given with a user name or password, which vca-host does not take from a command line "
                  "(other users can read it there): give the URL without them, --user NAME, and the password "
                  "in VCA_PASSWORD or --password-file FILE");
        std::string urlError;
        if (!checkUrl(options.url, &urlError))
            return fail(shownText(urlError));
    }

    // The file wins over VCA_PASSWORD, which is looked at only when no file is named. Having
    // neither is not an error.
    if (!passwordFile.empty())
    {
        FileRead read = readPasswordFile(passwordFile);
        if (!read.ok)
            return fail(shownText(read.error));
        // Kept for the caller to print, as main makes its Output only after parsing, when --json
        // is known.
        if (!read.warning.empty())
            options.warnings.push_back(shownText(read.warning));
        options.password = std::move(read.content);
    }
    else if (const char* password = std::getenv("VCA_PASSWORD"))
    {
        options.password = password;
    }

    if (options.check && options.url.empty())
        return fail("--check needs --url");
    // --manifest and --check-load can do without a camera; --check has had its own test just
    // above.
    if (!options.manifestOnly && !options.check && options.checkLoadPath.empty() && options.url.empty())
        return fail("--url is needed to run a camera (or --cameras FILE, or --manifest)");
    return options;
}

} // namespace vca_host
