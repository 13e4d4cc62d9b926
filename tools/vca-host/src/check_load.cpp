/*
 * Decides whether this machine can load a plugin's shared library, and reports it as text or as
 * one JSON object per line. runCheckLoad reads the plugin as an ELF file, has the dynamic loader
 * of the plugin's architecture trace it in a child process, works out which library needs which,
 * and then has a separate probe program really load it. The plugin's code runs only in that
 * probe's process, so a crash or a hang there becomes a finding and does not end the check.
 * Findings are collected in one list of problems, and an empty list is the verdict that the plugin
 * loads. The trace has to be attributed before findings are worded, because that step replaces the
 * loader's raw paths with readable names.
 */
#include "check_load.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "elf_file.h"

// POSIX leaves it to the program to declare this variable. runChild reads it to build the
// environment of a child.
extern char** environ;

namespace vca_host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
// Covers both a plugin file that cannot be read and a plugin with at least one problem; the output
// tells them apart.
constexpr int kExitLoadFailed = 3;
// Used twice: looked up among the symbols the file defines, and handed to the probe as its second
// argument.
constexpr const char* kEntryPointName = "createVekMetadataPlugin";
// Relative to the directory of the running executable, not to the working directory: for
// /opt/t/bin/vca-host it gives /opt/t/lib/vca-tools/vca-load-probe.
constexpr const char* kProbeRelativePath = "../lib/vca-tools/vca-load-probe";
// A loader's trace of a plugin with its few dozen libraries takes milliseconds; a plugin whose
// initialisation hangs must not hang the check.
constexpr auto kChildTimeout = std::chrono::seconds(60);
// Limit for each of the two streams. It is tested before a chunk is added, so a text can end up to
// 4095 bytes longer.
constexpr std::size_t kChildOutputMax = 4 * 1024 * 1024;

// Control characters of a file name or a loader message, shown as \xNN.
std::string printable(const std::string& text)
{
    // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. The loop variable is
    // unsigned because a signed char would make those bytes negative and they would count as
    // control characters.
    std::string shown;
    for (const unsigned char c: text)
    {
        if (c < 0x20 || c == 0x7f)
        {
            // Room for the backslash, the x, two hex digits and the terminating zero: a newline
            // becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
        else
        {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// Empty parts are dropped, so "a::b" split at ':' gives "a" and "b", and the newline that ends a
// child's output adds no blank line.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
    {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// How a child ended. Callers test `failure` first, since the other two fields keep their defaults
// when it is set; otherwise either `exitStatus` or `signal` holds the outcome.
struct ChildRun
{
    std::string failure; //< Why it could not be run or did not end; empty when it ended.
    int exitStatus = -1; //< When it exited.
    int signal = 0; //< When a signal ended it.
    std::string out;
    std::string err;
};

// Runs `program` with `args` and the environment of this process plus `extraEnvironment`
// ("NAME=value", replacing a variable of that name), without a shell; bounded in time and in
// what it may print.
ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& extraEnvironment)
{
    ChildRun run;
    std::vector<std::string> environment;
    for (char** variable = environ; variable && *variable; ++variable)
    {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        // Whole names are compared, up to the '='. The old entry has to go and not merely be
        // followed by the new one, since with two entries of one name the child may well use the
        // first.
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
            [&](const std::string& extra) { return extra.substr(0, extra.find('=')) == name; });
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg: args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // These pointers refer to the strings in `environment`, as argv refers to `program` and
    // `args`. The list must be complete before this point and stay unchanged until the spawn, or
    // the pointers dangle.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry: environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the started program. The copies that dup2 makes
    // on its standard output and error do not carry the flag, so those two stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    {
        run.failure = std::string("cannot make a pipe: ") + std::strerror(errno);
        // When the second pipe failed, the first is open and must be closed. When the first
        // failed, its entries are still -1 and nothing is closed.
        for (const int fd: {outPipe[0], outPipe[1]})
        {
            if (fd >= 0)
                ::close(fd);
        }
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input the child can neither wait for the terminal nor take input
    // meant for this process.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The child takes signals as any program does, whatever this thread blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    // Without this flag posix_spawn ignores the signal mask set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    // The spawn is done with both objects, whether it succeeded or not. The parent's write ends
    // are closed along with them, before any reading: while the parent held one open, read would
    // never report the end of that stream.
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawn returns the error number itself and need not set errno, so the message is made
    // from the return value.
    if (spawned != 0)
    {
        run.failure = "cannot run " + program + ": " + std::strerror(spawned);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return run;
    }

    // One deadline for all the reading, not one per read, so a child that keeps printing cannot
    // extend it. The steady clock is unaffected by changes to the system time.
    const auto deadline = Clock::now() + kChildTimeout;
    // Both streams are watched together. Reading one to its end first could block for good, with
    // the child stuck writing to the other, full pipe. A closed stream gets the descriptor -1,
    // which poll ignores and which ends the loop once both have it.
    pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    bool timedOut = false;
    while (streams[0].fd >= 0 || streams[1].fd >= 0)
    {
        // Rounded down to whole milliseconds, so a remainder of less than one counts as a timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
        {
            timedOut = true;
            break;
        }
        const int ready = ::poll(streams, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
        {
            timedOut = ready == 0;
            break;
        }
        for (int i = 0; i < 2; ++i)
        {
            // Not only POLLIN counts: a hangup also sets revents, and the read below then returns
            // 0, which is how the end of a stream is noticed.
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(streams[i].fd, chunk, sizeof chunk);
            // Output beyond the limit is still read but thrown away. If reading stopped, the child
            // would block on a full pipe and appear to hang.
            if (n > 0 && texts[i]->size() < kChildOutputMax)
                texts[i]->append(chunk, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            {
                ::close(streams[i].fd);
                streams[i].fd = -1;
            }
        }
    }
    for (const pollfd& stream: streams)
    {
        if (stream.fd >= 0)
            ::close(stream.fd);
    }
    if (timedOut)
        ::kill(pid, SIGKILL);
    // The child is waited for even after it was killed, so that it does not remain as a zombie. An
    // interrupted wait is started again.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // Tested before the status, which after the kill above would only show a death by SIGKILL and
    // look like a crash of the child.
    if (timedOut)
        run.failure = program + " did not end within " + std::to_string(kChildTimeout.count()) + " s";
    else if (WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    return run;
}

// The dynamic loader that a program of the plugin's architecture runs under.
std::string loaderFor(const ElfFile& file)
{
    // Machine and word size must both match. A 32-bit file for EM_X86_64 (the x32 ABI) gets the
    // empty result, which traceLoad reports as an architecture without a known loader.
    if (file.machine == EM_386 && !file.is64Bit)
        return "/lib/ld-linux.so.2";
    if (file.machine == EM_X86_64 && file.is64Bit)
        return "/lib64/ld-linux-x86-64.so.2";
    return {};
}

// What a missing symbol version means, for the versions the plugin is known to need.
std::string versionHint(const std::string& version)
{
    // "GLIBCXX_" names do not match here, since their sixth character is X and not the underscore.
    // GLIBC_2.34 gives "glibc 2.34 or newer is needed".
    if (version.rfind("GLIBC_", 0) == 0)
        return "glibc " + version.substr(6) + " or newer is needed";
    if (version.rfind("GLIBCXX_3.4.", 0) == 0)
    {
        // Keys are the last number of a GLIBCXX_3.4.N version, values the GCC release whose
        // libstdc++ brought it.
        static const std::map<int, const char*> kGcc = {
            {26, "9"}, {28, "10"}, {29, "11"}, {30, "12"}, {31, "13"}, {32, "14"}};
        const int minor = std::atoi(version.c_str() + 12);
        // Only an exact key names a GCC release. 29 finds GCC 11; 27 is not in the table,
        // lower_bound stops at 28, and the general sentence is used.
        const auto gcc = kGcc.lower_bound(minor);
        return gcc != kGcc.end() && gcc->first == minor
            ? std::string("the libstdc++ of GCC ") + gcc->second + " or newer is needed"
            : std::string("a newer libstdc++ is needed");
    }
    if (version.rfind("CXXABI_", 0) == 0)
        return "a newer libstdc++ is needed";
    if (version.rfind("Qt_5", 0) == 0)
        return "Qt " + version.substr(3) + " or a newer Qt 5 is needed";
    if (version == "CURL_OPENSSL_4")
        return "libcurl 4 built with OpenSSL is needed (Debian: libcurl4); this one is another flavour, "
               "such as the GnuTLS one (libcurl3-gnutls)";
    return "a newer version of that library is needed";
}

// One "NAME => ..." line of the loader's list. readListLine fills in the name and path;
// attributeLibraries adds `neededBy` and `from` later.
struct Library
{
    std::string name; //< As needed (DT_NEEDED).
    std::optional<std::string> path; //< Where the loader found it; none when it did not.
    std::string neededBy; //< "the plugin" or the name of the library that needs it.
    std::string from; //< For the plugin's own: which search path gave it.
};

struct MissingVersion
{
    // Holds the object's path as the loader printed it until attributeLibraries shortens it.
    std::string neededBy; //< "the plugin" or a library's name.
    std::string library;
    std::string version;
    std::string libraryPath; //< Of the copy that lacks it; empty when the library is missing.
};

struct UndefinedSymbol
{
    std::string symbol; //< With ", version V" when it has one.
    std::string object;
};

// What the plugin's architecture's loader says of it, in a process of its own.
struct Trace
{
    std::string loader;
    // Can be set while the lists below are filled too, when the loader printed findings and then
    // exited with an error.
    std::string failure; //< Why there is no trace, or the loader's fatal error.
    std::vector<Library> libraries; //< In the loader's order.
    std::vector<MissingVersion> missingVersions;
    std::vector<UndefinedSymbol> undefinedSymbols;
};

// Strips blanks at both ends and a carriage return at the end; a text of blanks only gives an
// empty string.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "NAME => PATH (0x...)" or "NAME => not found"; "PATH (0x...)" for the loader and the vDSO.
void readListLine(const std::string& line, Trace* trace)
{
    // Lines without an arrow, for the loader itself and the vDSO, name nothing that the plugin's
    // libraries could lack, so they are left out.
    const auto arrow = line.find(" => ");
    if (arrow == std::string::npos)
        return;
    Library library;
    library.name = line.substr(0, arrow);
    std::string where = line.substr(arrow + 4);
    if (where != "not found")
    {
        // Searched from the end, so that parentheses within a directory name do not cut the path
        // short. Normalising turns /opt/p/plugins/../lib/a.so into /opt/p/lib/a.so, which
        // searchPathOf can compare with a directory.
        const auto address = where.rfind(" (0x");
        library.path = fs::path(address == std::string::npos ? where : where.substr(0, address))
                           .lexically_normal()
                           .string();
    }
    trace->libraries.push_back(std::move(library));
}

// Fills a Trace from the two streams of the loader: its standard output carries the library list
// and then the version records, its standard error the undefined symbols. With `failure` set by
// one of the early returns, all the lists are empty.
Trace traceLoad(const std::string& loader, const std::string& pluginPath)
{
    Trace trace;
    trace.loader = loader;
    std::error_code error;
    if (loader.empty() || !fs::exists(loader, error))
    {
        trace.failure = loader.empty() ? "vca-host knows no dynamic loader of this architecture"
                                       : "this machine has no dynamic loader " + loader
                + " for programs of the plugin's architecture, so no server process here can load it "
                  "(Debian: "
                + (loader == "/lib/ld-linux.so.2" ? "libc6:i386" : "libc6") + ")";
        return trace;
    }
    // The trace mode of the loader maps and binds everything but runs nothing of the file;
    // LD_WARN with LD_BIND_NOW also binds every symbol, LD_VERBOSE lists every version.
    const ChildRun run = runChild(loader, {pluginPath},
        {"LD_TRACE_LOADED_OBJECTS=1", "LD_WARN=yes", "LD_BIND_NOW=yes", "LD_VERBOSE=1"});
    if (!run.failure.empty())
    {
        trace.failure = run.failure;
        return trace;
    }

    std::string versionObject;
    // Turns true at the "Version information:" heading. Lines before it are library lines, lines
    // after it version records; both contain " => ", so the position decides how a line is read.
    bool versions = false;
    for (const std::string& raw: split(run.out, '\n'))
    {
        const std::string line = trimmed(raw);
        if (line.empty())
            continue;
        if (line == "Version information:")
        {
            versions = true;
            continue;
        }
        if (!versions)
        {
            readListLine(line, &trace);
            continue;
        }
        // "OBJECT:" then, indented twice, "LIBRARY (VERSION) => PATH" or "... => not found".
        if (!raw.starts_with("\t\t") && line.ends_with(':'))
        {
            versionObject = line.substr(0, line.size() - 1);
            continue;
        }
        const auto open = line.find(" (");
        const auto close = line.find(") => ");
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        if (line.substr(close + 5) != "not found")
            continue;
        MissingVersion missing;
        missing.neededBy = versionObject;
        missing.library = line.substr(0, open);
        // For "libc.so.6 (GLIBC_2.34) => not found", open is 9 and close is 21, so the version is
        // the 10 characters from 11 on, and the text from 26 on is what was compared with "not
        // found".
        missing.version = line.substr(open + 2, close - open - 2);
        trace.missingVersions.push_back(std::move(missing));
    }
    for (const std::string& line: split(run.err, '\n'))
    {
        // "undefined symbol: NAME[, version V]\t(OBJECT)"
        constexpr std::string_view kUndefined = "undefined symbol: ";
        if (line.starts_with(kUndefined))
        {
            const auto tab = line.find('\t');
            UndefinedSymbol undefined;
            // Without a tab the length is npos less the prefix, still far beyond the line's end,
            // so substr takes the whole rest.
            undefined.symbol = line.substr(kUndefined.size(), tab - kUndefined.size());
            if (tab != std::string::npos)
            {
                std::string object = trimmed(line.substr(tab + 1));
                if (object.starts_with('(') && object.ends_with(')'))
                    object = object.substr(1, object.size() - 2);
                undefined.object = object;
            }
            trace.undefinedSymbols.push_back(std::move(undefined));
        }
    }
    // A death by signal lands here too, because exitStatus then keeps its -1. What was parsed
    // above is kept, so such a trace can report both its findings and the failure.
    if (run.exitStatus != 0)
    {
        const std::string said = trimmed(run.err.substr(0, run.err.find('\n')));
        trace.failure = "the loader stopped" + (said.empty() ? std::string() : ": " + said);
    }
    return trace;
}

// Which search path of the plugin a directly needed library came from.
std::string searchPathOf(const std::string& found, const ElfFile& plugin, const std::string& pluginPath)
{
    const std::string origin = fs::path(pluginPath).parent_path().string();
    const auto under = [&](std::string directory)
    {
        for (const char* token: {"${ORIGIN}", "$ORIGIN"})
        {
            for (auto at = directory.find(token); at != std::string::npos; at = directory.find(token))
                directory.replace(at, std::strlen(token), origin);
        }
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(directory, error);
        // The closing slash keeps /opt/lib from matching /opt/lib64/a.so. This line must come
        // before the next call, which overwrites `error`.
        const std::string prefix = (error ? fs::path(directory) : canonical).string() + "/";
        const fs::path foundCanonical = fs::weakly_canonical(found, error);
        // Both forms of the path are tried. Resolving links makes two spellings of one directory
        // equal, but a library that is itself a link to another directory matches only by its
        // unresolved path.
        return (error ? found : foundCanonical.string()).starts_with(prefix) || found.starts_with(prefix);
    };
    // Gives the label and the directory as written in the list, for example "the plugin's RUNPATH
    // $ORIGIN/../lib", or an empty string when there is no list or no match.
    const auto fromList = [&](const std::optional<std::string>& list, const std::string& label)
    {
        if (!list)
            return std::string();
        for (const std::string& directory: split(*list, ':'))
        {
            if (under(directory))
                return std::string(label).append(" ").append(directory);
        }
        return std::string();
    };
    // The loader ignores RPATH in a file that also has a RUNPATH, so it is considered only without
    // one.
    if (!plugin.runpath)
    {
        if (auto label = fromList(plugin.rpath, "the plugin's RPATH"); !label.empty())
            return label;
    }
    // This process's value is the right one to look at, since runChild passed it on to the loader.
    if (const char* libraryPath = std::getenv("LD_LIBRARY_PATH"))
    {
        if (!fromList(std::string(libraryPath), "LD_LIBRARY_PATH").empty())
            return "LD_LIBRARY_PATH";
    }
    if (auto label = fromList(plugin.runpath, "the plugin's RUNPATH"); !label.empty())
        return label;
    return "the system";
}

// Who needs each library: the plugin for its own, else the first found library that names it.
void attributeLibraries(const ElfFile& plugin, const std::string& pluginPath, Trace* trace)
{
    // Only libraries that were found, so a name absent from this map has no file to read.
    std::map<std::string, std::string> pathByName;
    for (const Library& library: trace->libraries)
    {
        if (library.path)
            pathByName[library.name] = *library.path;
    }
    std::map<std::string, std::string> neededBy;
    // A breadth-first walk that starts with the plugin, so a library that the plugin names itself
    // is credited to it even if other libraries need it too.
    std::deque<std::pair<std::string, ElfFile>> pending{{"the plugin", plugin}};
    std::set<std::string> read;
    while (!pending.empty())
    {
        // A copy, not a reference: the next line destroys the front element while its list of
        // needed names is still to be read.
        const auto [who, file] = pending.front();
        pending.pop_front();
        for (const std::string& name: file.needed)
        {
            // The order of the tests matters. emplace comes first, so a missing library also gets
            // its needer recorded, and it succeeds once per name, which ends the walk when
            // libraries need each other.
            if (!neededBy.emplace(name, who).second || !pathByName.contains(name)
                || !read.insert(name).second)
                continue;
            std::string ignored;
            // A library that cannot be read is not followed. Names that only it needs then get the
            // general "a library of the plugin" below.
            if (auto next = ElfFile::read(pathByName[name], &ignored))
                pending.emplace_back(name, std::move(*next));
        }
    }
    for (Library& library: trace->libraries)
    {
        const auto who = neededBy.find(library.name);
        library.neededBy = who == neededBy.end() ? "a library of the plugin" : who->second;
        if (library.neededBy == "the plugin" && library.path)
            library.from = searchPathOf(*library.path, plugin, pluginPath);
    }
    for (MissingVersion& missing: trace->missingVersions)
    {
        // The comparison works because the loader was given this same absolute path and prints it
        // back.
        if (missing.neededBy == pluginPath)
            missing.neededBy = "the plugin";
        else
            missing.neededBy = fs::path(missing.neededBy).filename().string();
        if (const auto path = pathByName.find(missing.library); path != pathByName.end())
            missing.libraryPath = path->second;
    }
    for (UndefinedSymbol& undefined: trace->undefinedSymbols)
    {
        if (undefined.object == pluginPath)
            undefined.object = "the plugin";
    }
}

// "the symbol A" or "3 symbols: A; B; C", the first few named.
std::string undefinedList(const std::vector<std::string>& names)
{
    constexpr std::size_t kNamed = 3;
    if (names.size() == 1)
        return "the symbol " + names.front();
    std::string text = std::to_string(names.size()) + " symbols: ";
    for (std::size_t i = 0; i < names.size() && i < kNamed; ++i)
        text += (i > 0 ? "; " : "") + names[i];
    if (names.size() > kNamed)
        text += "; and " + std::to_string(names.size() - kNamed) + " more";
    return text;
}

enum class LoadStep
{
    passed,
    failed,
    // Not a failure: it adds no problem and leaves the verdict to the trace, but the report then
    // says what was not proven.
    notRun,
};

struct Load
{
    LoadStep step = LoadStep::notRun;
    std::string detail; //< The probe's words, or why it did not run.
    bool entryPoint = false;
};

// Learns the outcome from the probe's exit status and the first line it prints. The early returns
// leave the step at notRun, since they concern this installation and not the plugin.
Load loadInProbe(const ElfFile& plugin, const std::string& pluginPath)
{
    Load load;
    std::error_code error;
    // The link names the real executable, however the program was started.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const std::string probe = (self.parent_path() / kProbeRelativePath).lexically_normal().string();
    std::string readError;
    const auto probeFile = error ? std::nullopt : ElfFile::read(probe, &readError);
    if (!probeFile)
    {
        load.detail = "this vca-host has no load probe (" + probe + ": " + readError + ")";
        return load;
    }
    // A process can load only libraries of its own architecture. The trace has no such limit,
    // because it runs the loader that fits the plugin.
    if (!probeFile->sameKindAs(plugin))
    {
        load.detail = "this vca-host is " + probeFile->kind() + " and the plugin is " + plugin.kind()
            + "; the vca-host of the " + plugin.kind() + " tools archive loads it";
        return load;
    }
    const ChildRun run = runChild(probe, {pluginPath, kEntryPointName}, {});
    const std::string said = trimmed(run.out.substr(0, run.out.find('\n')));
    if (!run.failure.empty())
    {
        load.step = LoadStep::failed;
        load.detail = run.failure;
    }
    else if (run.signal != 0)
    {
        load.step = LoadStep::failed;
        // The probe's first line dates the crash: if it begins with "loaded", dlopen had already
        // returned when the process died.
        load.detail = (said.starts_with("loaded") ? "the plugin loaded, then its process died of signal "
                                                  : "the load died of signal ")
            + std::to_string(run.signal) + " (" + strsignal(run.signal) + ")";
    }
    else if (run.exitStatus == 0)
    {
        load.step = LoadStep::passed;
        load.entryPoint = true;
        load.detail = said;
    }
    else if (constexpr std::string_view kFailed = "dlopen failed: "; said.starts_with(kFailed))
    {
        load.step = LoadStep::failed;
        // The prefix is cut off because the problem and the text report put their own introduction
        // before the detail.
        load.detail = said.substr(kFailed.size());
    }
    else
    {
        load.step = LoadStep::failed;
        load.detail = said.empty() ? "the probe exited with status " + std::to_string(run.exitStatus) + ": "
                + trimmed(run.err.substr(0, run.err.find('\n')))
                                   : said;
    }
    return load;
}

// Compact form, with newlines within strings escaped, so each object takes exactly one line. That
// is also why JSON output does without printable().
void printJson(const QJsonObject& object)
{
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const char* stepName(LoadStep step)
{
    switch (step)
    {
        case LoadStep::passed: return "passed";
        case LoadStep::failed: return "failed";
        case LoadStep::notRun: return "notRun";
    }
    return "notRun";
}

} // namespace

// Gives a text in every case: the version, or "unknown" with the reason in brackets. It is for
// display and has no part in the verdict.
std::string pluginFileVersion(const std::string& path)
{
    std::string error;
    const auto file = ElfFile::read(path, &error);
    if (!file)
        return "unknown (" + error + ")";
    if (file->packageMetadata.empty())
        return "unknown (the file carries no version note)";
    // A note that is not valid JSON gives an empty object, and so ends in the message that it has
    // no version.
    const QJsonObject metadata =
        QJsonDocument::fromJson(QByteArray::fromStdString(file->packageMetadata)).object();
    const QString version = metadata.value("version").toString();
    return version.isEmpty() ? "unknown (the version note has no version)" : version.toStdString();
}

// Returns 0 when no problem was found and 3 otherwise, with the same verdict in both output forms.
// A load step that could not be run does not change the status.
int runCheckLoad(const std::string& givenPath, bool json)
{
    std::error_code pathError;
    // Absolute, so that the loader never takes the name for one of its options.
    const std::string path = fs::absolute(givenPath, pathError).lexically_normal().string();
    std::string error;
    auto pluginFile = ElfFile::read(path, &error);
    if (!pluginFile)
    {
        if (json)
        {
            printJson({{"kind", "verdict"}, {"path", q(givenPath)}, {"loads", false},
                {"problems", QJsonArray{q("cannot read the plugin file: " + error)}}});
        }
        else
        {
            std::printf(
                "%s cannot be loaded: %s. Check the path; the plugin is plugins/libvca_metadata_plugin.so.\n",
                printable(givenPath).c_str(), error.c_str());
        }
        return kExitLoadFailed;
    }
    const ElfFile& plugin = *pluginFile;
    const std::string version = pluginFileVersion(path);
    const auto& symbols = plugin.definedSymbols;
    // Read from the file's symbols, so it also works for an architecture that this process could
    // not load.
    const bool exportsEntryPoint =
        std::find(symbols.begin(), symbols.end(), kEntryPointName) != symbols.end();

    Trace trace = traceLoad(loaderFor(plugin), path);
    attributeLibraries(plugin, path, &trace);
    // Runs even when the trace has failed or found problems, so one call reports both views.
    const Load load = loadInProbe(plugin, path);

    // This list alone decides the verdict, the exit status and the count in the last line. A new
    // kind of finding must be added here, not just printed below.
    std::vector<std::string> problems;
    if (!exportsEntryPoint)
        problems.push_back(std::string("it does not export ") + kEntryPointName
            + ", so no server can use it as a metadata plugin");
    if (!trace.failure.empty())
        problems.push_back("the loader's trace: " + trace.failure);
    for (const Library& library: trace.libraries)
    {
        if (!library.path)
            problems.push_back(library.name + " (needed by " + library.neededBy + ") is missing");
    }
    for (const MissingVersion& missing: trace.missingVersions)
    {
        problems.push_back(missing.neededBy + " needs version " + missing.version + " of " + missing.library
            + (missing.libraryPath.empty() ? "" : ", which " + missing.libraryPath + " lacks") + ": "
            + versionHint(missing.version));
    }
    // One problem per object that needs symbols no library defines, naming the first few.
    std::map<std::string, std::vector<std::string>> undefinedByObject;
    for (const UndefinedSymbol& undefined: trace.undefinedSymbols)
        undefinedByObject[undefined.object].push_back(undefined.symbol);
    for (const auto& [object, names]: undefinedByObject)
        problems.push_back(object + " needs " + undefinedList(names) + ", which no library defines");
    if (load.step == LoadStep::failed)
        problems.push_back("the load in a process of its own failed: " + load.detail);
    const bool loads = problems.empty();
    // Example: a 64-bit vca-host with a 32-bit plugin and a trace without findings. `loads` is
    // true, and this text limits the claim in both output forms.
    const std::string unproven =
        load.step == LoadStep::notRun ? "its initialisation and unloading were not run here" : std::string();

    if (json)
    {
        // The order of the objects is plugin, then one per library, then the verdict as the last
        // line.
        printJson({{"kind", "plugin"}, {"path", q(path)}, {"architecture", q(plugin.kind())},
            {"version", q(version)}, {"entryPointExported", exportsEntryPoint}, {"loader", q(trace.loader)}});
        for (const Library& library: trace.libraries)
        {
            QJsonArray missingVersions;
            for (const MissingVersion& missing: trace.missingVersions)
            {
                // Matched by library name, so a library that is found but too old is listed with
                // found true and the versions it lacks.
                if (missing.library == library.name)
                    missingVersions.append(
                        QJsonObject{{"version", q(missing.version)}, {"neededBy", q(missing.neededBy)}});
            }
            QJsonObject object{{"kind", "library"}, {"name", q(library.name)},
                {"found", library.path.has_value()},
                {"path", library.path ? QJsonValue(q(*library.path)) : QJsonValue()},
                {"neededBy", q(library.neededBy)}, {"missingVersions", missingVersions}};
            if (!library.from.empty())
                object.insert("from", q(library.from));
            printJson(object);
        }
        QJsonArray problemList;
        for (const std::string& problem: problems)
            problemList.append(q(problem));
        printJson({{"kind", "verdict"}, {"path", q(path)}, {"loads", loads},
            {"trace", trace.failure.empty() ? "passed" : "failed"}, {"load", stepName(load.step)},
            {"loadDetail", q(load.detail)}, {"problems", problemList},
            {"unproven", unproven.empty() ? QJsonValue() : QJsonValue(q(unproven))}});
        return loads ? kExitOk : kExitLoadFailed;
    }

    std::printf("Plugin file %s: %s shared library, version %s.\n", printable(path).c_str(),
        plugin.kind().c_str(), version.c_str());
    if (!exportsEntryPoint)
        std::printf("PROBLEM: it does not export %s, so no server can use it as a metadata plugin.\n",
            kEntryPointName);

    if (!trace.failure.empty())
    {
        std::printf("Libraries: not traced: %s.\n", printable(trace.failure).c_str());
    }
    else
    {
        std::printf("Libraries, as this machine's loader %s finds them for the plugin alone:\n",
            trace.loader.c_str());
        // Counts only the libraries that were found and that others need. Missing ones are listed
        // by name whoever needs them.
        int indirect = 0;
        for (const Library& library: trace.libraries)
        {
            if (!library.path)
            {
                const std::string by =
                    library.neededBy == "the plugin" ? "" : " (needed by " + library.neededBy + ")";
                std::printf(
                    "  %s%s: MISSING, no %s file of that name in the loader's search path. Install it, or "
                    "copy it into the lib/ directory beside plugins/.\n",
                    printable(library.name).c_str(), printable(by).c_str(), plugin.kind().c_str());
            }
            else if (library.neededBy == "the plugin")
            {
                // The strings that printable() returns live until the end of the whole printf
                // call, so their c_str() pointers are valid while it prints.
                std::printf("  %s => %s (from %s)\n", printable(library.name).c_str(),
                    printable(*library.path).c_str(), printable(library.from).c_str());
            }
            else
            {
                ++indirect;
            }
        }
        if (indirect > 0)
            std::printf("  and %d libraries that these need, found in the same way.\n", indirect);
        std::printf("Symbol versions and symbols:\n");
        for (const MissingVersion& missing: trace.missingVersions)
        {
            std::printf("  MISSING: %s needs version %s of %s, which %s lacks: %s.\n",
                printable(missing.neededBy).c_str(), printable(missing.version).c_str(),
                printable(missing.library).c_str(),
                missing.libraryPath.empty() ? "its missing file" : printable(missing.libraryPath).c_str(),
                versionHint(missing.version).c_str());
        }
        for (const auto& [object, names]: undefinedByObject)
        {
            std::printf("  UNDEFINED: %s needs %s, which no library defines.\n", printable(object).c_str(),
                printable(undefinedList(names)).c_str());
        }
        if (trace.missingVersions.empty() && trace.undefinedSymbols.empty())
            std::printf(
                "  every version that the plugin and its libraries need is there, and every symbol binds.\n");
    }

    switch (load.step)
    {
        case LoadStep::passed:
            // The load can pass while the trace or the symbol check found a problem. The stronger
            // wording is therefore kept for a verdict without problems.
            std::printf("Load: %s in a process that had loaded only the C library (dlopen with RTLD_NOW, "
                        "then unloaded).\n",
                loads ? "the plugin loaded and its entry point was found" : "dlopen went through");
            break;
        case LoadStep::failed:
            std::printf("Load: dlopen failed in a process that had loaded only the C library: %s\n",
                printable(load.detail).c_str());
            break;
        case LoadStep::notRun: std::printf("Load: not run: %s.\n", printable(load.detail).c_str()); break;
    }

    if (loads)
    {
        // What no check outside the server can see.
        std::printf(
            "Note: a library of the same name that the server process has loaded before the plugin (its "
            "own Qt, say) is used in place of the one above; run this check with the server's "
            "environment (LD_LIBRARY_PATH) and user.\n");
        std::printf("Result: the plugin can be loaded on this machine%s.\n",
            unproven.empty() ? "" : (" as far as the loader's trace tells; " + unproven).c_str());
        return kExitOk;
    }
    std::printf("Result: the plugin cannot be loaded on this machine; %zu problem%s above.\n",
        problems.size(), problems.size() > 1 ? "s" : "");
    return kExitLoadFailed;
}

} // namespace vca_host
