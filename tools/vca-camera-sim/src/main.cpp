// vca-camera-sim: a simulated VCA camera for people (the demo, integrators without a camera).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "options.h"
#include "vca_sim/farm.h"
#include "vca_sim/simulated_camera.h"

namespace {

using namespace vca_sim;
using vca_sim::cli::Options;

// Keeps lines whole when the camera log, the scene, the input thread and the main thread print at
// the same time.
std::mutex g_printMutex;

void print(const std::string& line)
{
    std::lock_guard lock(g_printMutex);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // "HH:MM:SS" and its null take 9 of the 16 bytes.
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::printf("%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
}

std::string randomPassword()
{
    // Leaves out l, I, O, 0 and 1, which are easily confused when a password is copied by hand.
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    // The upper bound is inclusive and sizeof counts the terminating null, hence the 2: 57
    // characters give a size of 58 and indexes 0 to 56.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string password;
    for (int i = 0; i < 16; ++i)
        password += kAlphabet[pick(device)];
    return password;
}

const char* schemeName(AuthScheme scheme)
{
    switch (scheme)
    {
        case AuthScheme::none: return "none";
        case AuthScheme::basic: return "basic";
        case AuthScheme::digest: return "digest";
    }
    return "?";
}

void printRules(const SimulatedCamera& camera)
{
    for (const auto& r: camera.rules())
    {
        print("  rule " + std::to_string(r.number) + " \"" + r.name + "\" type " + r.eventType + ": "
            + (r.enabled ? "enabled" : "disabled") + ", TCP notification "
            + (r.tcpNotification ? "on" : "off"));
    }
}

// Fires the rule and says why when the camera would not send it.
void fire(SimulatedCamera& camera, const Rule& rule)
{
    if (camera.fireRule(rule.number))
        return;
    // Reads the rules after the refusal to find the reason. A rule that is both disabled and
    // without TCP notification is reported as disabled; for an enabled rule the notification is
    // named without a separate test.
    for (const auto& r: camera.rules())
    {
        if (r.number == rule.number)
        {
            print("rule " + std::to_string(r.number) + " \"" + r.name
                + "\" not sent: " + (!r.enabled ? "the rule is disabled" : "its TCP notification is off"));
        }
    }
}

// Sends the process the same signal an outside stop would, so typing "quit" takes the normal
// shutdown path. The signal is blocked in the threads, so it stays pending until sigwait takes it.
void stopProgram()
{
    ::kill(::getpid(), SIGTERM);
}

// Reads commands until "quit", "exit" or the end of input, each of which ends the whole program.
// Runs on a detached thread, so the camera must exist until the process exits.
void interactive(SimulatedCamera& camera)
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line.empty())
            continue;
        if (line == "quit" || line == "exit")
            break;
        if (line == "rules")
        {
            printRules(camera);
            continue;
        }
        bool found = false;
        for (const auto& r: camera.rules())
        {
            // The number has to match as text, so "3" fires rule 3 and "03" does not. An event
            // type fires every rule of that type.
            if (std::to_string(r.number) == line || r.eventType == line)
            {
                found = true;
                fire(camera, r);
            }
        }
        if (!found)
            print("no rule with number or type \"" + line + "\" (\"rules\" lists them)");
    }
    stopProgram();
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it; waitForSignal
// takes them.
sigset_t blockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit the mask of the thread that starts them, which is how one call here
    // covers them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Runs `step` every 4 seconds, from 1 on, until stopped.
class Scene
{
public:
    explicit Scene(std::function<void(int)> step):
        m_thread(
            [this, step = std::move(step)]
            {
                std::unique_lock lock(m_mutex);
                // wait_for returns the predicate's value: false after 4 seconds without a stop,
                // which runs a step, and true once stopping, which ends the loop. The first step
                // therefore comes after 4 seconds, not at once.
                for (int tick = 1;
                     !m_wake.wait_for(lock, std::chrono::seconds(4), [&] { return m_stopping; }); ++tick)
                {
                    // The lock is released during the step so that the destructor can set
                    // m_stopping meanwhile. The next 4 seconds count from the end of the step, so
                    // a slow step delays the following ones.
                    lock.unlock();
                    step(tick);
                    lock.lock();
                }
            })
    {
    }
    // Returns only when the thread has ended, including a step in progress; whatever the step
    // refers to must live until then.
    ~Scene()
    {
        {
            // Set under the mutex so that the change cannot fall between the thread's test of the
            // flag and its going to sleep, which would lose the wake-up.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    // Declared last because the thread starts during construction and uses the mutex, the
    // condition and the flag at once; they must be initialised first.
    std::thread m_thread;
};

// Writes the password to `path`, readable by its owner only (an existing file is replaced in
// place and made so; a symbolic link, FIFO or device is refused); the text of what failed, if
// anything did.
std::optional<std::string> writePasswordFile(const std::string& path, const std::string& password)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
    // FIFO that has no reader. The mode 0600 applies only to a file created here, so an existing
    // one needs the fchmod below.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot write the password file " + path + ": " + std::strerror(errno);
    struct stat status
    {};
    std::string failure;
    // Checks the open descriptor rather than the path, so the file examined is the one written to,
    // even if the name is changed meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        failure = "the password file " + path + " is not a regular file";
    else if (::fchmod(fd, 0600) != 0)
        failure = "cannot make the password file " + path + " private: " + std::strerror(errno);
    else
    {
        // Written only after the mode is set, so the password is never in the file while others
        // may still open it. A short write counts as a failure.
        const std::string line = password + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            failure = "cannot write the password file " + path + ": " + std::strerror(errno);
    }
    ::close(fd);
    if (!failure.empty())
        return failure;
    return std::nullopt;
}

// Where a generated password goes when no --password-file is given: a new directory of its
// own under the temporary directory, so that no other user can have put a file there first.
std::optional<std::string> privatePasswordPath(std::string* error)
{
    // An empty TMPDIR is treated like an unset one, and both give /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vca-camera-sim-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards. It creates the directory with mode 0700.
    if (!::mkdtemp(pattern.data()))
    {
        *error =
            "cannot make a directory for the generated password (" + pattern + "): " + std::strerror(errno);
        return std::nullopt;
    }
    return pattern + "/password";
}

int runCamera(const Options& options, const CameraConfig& config, bool generated)
{
    // Has to come before the camera exists: a thread started earlier would not have the mask, and
    // a signal delivered to it would end the process without the cleanup below.
    sigset_t signals = blockStopSignals();
    SimulatedCamera camera(config);
    if (!options.quiet)
        camera.setLog(print);
    std::string error;
    // Started before the password file is written, so a failed start leaves no file behind, and
    // the ports printed below are known.
    if (!camera.start(&error))
    {
        std::fprintf(stderr, "vca-camera-sim: %s\n", error.c_str());
        return 1;
    }

    // The password never goes to standard output, which is often kept as a log file.
    std::string passwordPlace;
    std::optional<std::string> privatePath; //< Removed at the end.
    // A file is written for a generated password, which could not be learned otherwise, or when
    // one was asked for. A configured password without --password-file is only mentioned.
    if (config.auth != AuthScheme::none && (generated || options.passwordFile))
    {
        std::optional<std::string> path = options.passwordFile;
        // privatePath is set only for a directory made here, so the cleanup at the end leaves a
        // file named with --password-file in place.
        if (!path)
            path = privatePath = privatePasswordPath(&error);
        // Without a path, error already holds the reason from privatePasswordPath and becomes the
        // failure.
        const auto failure = path ? writePasswordFile(*path, config.password) : std::optional(error);
        if (failure)
        {
            std::fprintf(stderr, "vca-camera-sim: %s\n", failure->c_str());
            camera.stop();
            return 1;
        }
        passwordPlace =
            "password in " + *path + " (mode 0600" + (generated ? ", generated for this run)" : ")");
    }
    else
    {
        passwordPlace = "password from the configuration file";
    }

    print("simulated VCA camera \"" + config.unitName + "\" running");
    print("  CGI:                 http://" + config.bindAddress + ":" + std::to_string(camera.httpPort())
        + "/nvc-cgi/admin/param.fcgi");
    print("  HTTP port:           " + std::to_string(camera.httpPort()));
    print("  notification port:   " + std::to_string(camera.notificationPort()));
    if (config.auth == AuthScheme::none)
        print("  authentication:      none");
    else
    {
        print(std::string("  authentication:      ") + schemeName(config.auth) + ", user \"" + config.user
            + "\", " + passwordPlace);
    }
    if (config.bindAddress != "127.0.0.1" && config.bindAddress != "::1")
        print("  warning: listening on " + config.bindAddress + ", reachable from other machines");
    printRules(camera);
    if (options.interactive)
        print("type a rule number or an event type to fire it, \"rules\" to list them, \"quit\" to end");
    print("Ctrl-C stops");

    std::optional<Scene> scene;
    if (options.scene)
    {
        scene.emplace(
            [&camera](int tick)
            {
                for (const auto& r: camera.rules())
                {
                    // "md" rules fire on every tick, about every 4 seconds; the others on ticks 4,
                    // 8, 12 and so on, about every 16 seconds.
                    if (r.eventType == "md" || tick % 4 == 0)
                        fire(camera, r);
                }
            });
    }
    if (options.interactive)
    {
        // Blocked in a read of standard input until the end; it ends the program then.
        std::thread(interactive, std::ref(camera)).detach();
    }

    int received = 0;
    // The main thread sleeps here until SIGINT or SIGTERM arrives. Which of the two it was makes
    // no difference.
    sigwait(&signals, &received);
    // The scene goes first, because its thread fires rules on the camera; the reset waits for that
    // thread to end.
    scene.reset();
    camera.stop();
    // The file is removed before its directory, since rmdir takes only an empty one.
    if (privatePath)
    {
        ::unlink(privatePath->c_str());
        ::rmdir(privatePath->substr(0, privatePath->rfind('/')).c_str());
    }
    print("stopped");
    // The input thread may still be blocked in its read; leave without waiting for it.
    std::fflush(stdout);
    // _exit runs no destructors and flushes no streams, hence the explicit stop and flush before
    // it. It also keeps the camera from being destroyed while the input thread may still refer to
    // it.
    _exit(0);
}

int runFarm(const Options& options, const CameraConfig& base, const FarmSettings& settings)
{
    // Checked before anything starts, so a farm too big for the descriptor limit is refused as a
    // whole, with the number that would fit.
    const DescriptorBudget budget = checkDescriptors(settings.cameras);
    if (budget.needed > budget.limit)
    {
        std::fprintf(stderr,
            "vca-camera-sim: %d cameras need about %ld descriptors, but this process may open %ld: "
            "%d cameras fit. Raise the limit (ulimit -n, up to the hard limit ulimit -Hn, or "
            "LimitNOFILE) or start several farms, each with its own --base-port and --cameras-file.\n",
            settings.cameras, budget.needed, budget.limit, budget.camerasThatFit);
        return 1;
    }

    // As in runCamera, the signals are blocked before the farm can start threads, which inherit
    // the mask.
    sigset_t signals = blockStopSignals();
    Farm farm(base, settings);
    if (!options.quiet)
        farm.setLog(print);
    std::string error;
    if (!farm.start(&error))
    {
        std::fprintf(stderr, "vca-camera-sim: %s\n", error.c_str());
        return 1;
    }
    // Comes after the start, so a farm that fails to start does not write the file.
    if (!farm.writeCamerasFile(settings.camerasFile, &error))
    {
        std::fprintf(stderr, "vca-camera-sim: %s\n", error.c_str());
        return 1;
    }

    // The map sorts by fault name, so the summary has a stable order; counts of 8 and 2 are
    // printed as "a 8, b 2" for faults named a and b.
    std::map<std::string, int> perFault;
    for (const auto& entry: farm.cameras())
        ++perFault[faultName(entry.fault)];
    std::string mix;
    for (const auto& [name, count]: perFault)
        mix += (mix.empty() ? "" : ", ") + name + " " + std::to_string(count);
    print("camera farm: " + std::to_string(settings.cameras) + " simulated VCA cameras on "
        + std::to_string(farm.ioThreadCount()) + " I/O threads (" + mix + ")");
    print("  authentication:      " + std::string(schemeName(base.auth))
        + " (basic for \"basic\" cameras), user \"" + base.user + "\", passwords in the password files");
    if (base.bindAddress != "127.0.0.1" && base.bindAddress != "::1")
        print("  warning: listening on " + base.bindAddress + ", reachable from other machines");
    // Up to and including 100 cameras are listed one by one; from 101 on, only the path of the
    // cameras file is printed.
    constexpr std::size_t kListedCameras = 100;
    if (farm.cameras().size() <= kListedCameras)
    {
        for (const auto& entry: farm.cameras())
        {
            print("  " + entry.name + " http://" + entry.camera->httpHostPort() + " notification port "
                + std::to_string(entry.camera->notificationPort()) + " fault " + faultName(entry.fault));
        }
    }
    print("cameras file: " + settings.camerasFile);
    print("Ctrl-C stops");

    std::optional<Scene> scene;
    if (options.scene)
        scene.emplace([&farm](int tick) { farm.fireScene(tick); });

    int received = 0;
    sigwait(&signals, &received);
    // Stops the scene before the farm it calls into. No input thread exists here, so the function
    // can return normally and let the farm be destroyed.
    scene.reset();
    farm.stop();
    print("stopped");
    return 0;
}

} // namespace

// Settings are layered: defaults first, then the configuration file, then the command line, so a
// later source overrides an earlier one. Exit code 2 means unusable options, 1 a failure to load
// or start, 0 a normal end.
int main(int argc, char** argv)
{
    std::string error;
    const auto options = vca_sim::cli::parseOptions(argc, argv, &error);
    if (!options)
    {
        std::fprintf(stderr, "vca-camera-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options->help)
    {
        std::fputs(vca_sim::cli::kUsage, stdout);
        return 0;
    }

    CameraConfig config = CameraConfig::defaults();
    FarmSettings fromFile;
    if (options->configPath)
    {
        auto loaded = CameraConfig::fromJsonFile(*options->configPath, &error);
        // The farm section is read only when the camera part loaded, so error keeps the message of
        // the first failure.
        auto farm = loaded ? readFarmSection(*options->configPath, &error) : std::nullopt;
        if (!loaded || !farm)
        {
            std::fprintf(stderr, "vca-camera-sim: %s\n", error.c_str());
            return 1;
        }
        config = std::move(*loaded);
        fromFile = std::move(*farm);
    }
    const auto settings = vca_sim::cli::farmSettings(*options, fromFile, &error);
    if (!settings)
    {
        std::fprintf(stderr, "vca-camera-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options->bind)
        config.bindAddress = *options->bind;
    if (options->httpPort)
        config.httpPort = *options->httpPort;
    if (options->notificationPort)
        config.notificationPort = *options->notificationPort;
    if (options->auth)
        config.auth = *options->auth;
    if (options->user)
        config.user = *options->user;
    // Covers an empty name from the file as well as from the command line, so it must follow both.
    if (config.user.empty())
        config.user = "admin";

    // Branches off before a password is generated, so a farm receives the base password as
    // configured, possibly empty.
    if (settings->cameras > 0)
        return runFarm(*options, config, *settings);

    bool generated = false;
    // A configured password is kept, and without authentication none is made. The flag tells
    // runCamera that the user has not seen this password yet.
    if (config.auth != AuthScheme::none && config.password.empty())
    {
        config.password = randomPassword();
        generated = true;
    }
    return runCamera(*options, config, generated);
}
