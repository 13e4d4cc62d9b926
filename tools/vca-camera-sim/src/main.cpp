// vca-camera-sim: a simulated VCA camera for people (the demo, integrators without a camera).

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "vca_sim/simulated_camera.h"

namespace {

using namespace vca_sim;

const char kUsage[] = R"(Usage: vca-camera-sim [options]

A simulated VCA camera: the parameter CGI over HTTP and the TCP notification server.

Options:
  -c, --config FILE            read the camera from a JSON file (see below)
      --bind ADDRESS           listen on ADDRESS (default 127.0.0.1; anything else exposes
                               the camera to the network)
      --http-port N            port of the CGI (default: from the file, else a free port)
      --notification-port N    port of the notification server (likewise)
      --auth none|basic|digest authentication of the CGI (default digest)
      --user NAME              user name (default admin)
      --scene                  fire the rules on a schedule: "md" rules every 4 s, the
                               others every 16 s
      --interactive            fire rules typed on standard input: a rule number or an
                               event type; "rules" lists them, "quit" ends
  -h, --help                   this text

The password comes from the configuration file ("password"); without one, a random
password is generated at every start and printed. There is no built-in password.

Configuration file (every key optional):
  {
    "bindAddress": "127.0.0.1", "httpPort": 8080, "notificationPort": 8000,
    "auth": "digest", "user": "admin", "password": "change-me", "unitName": "VCA-SIM",
    "heartbeat": {"enabled": false, "interval": 13},
    "rules": [
      {"number": 1, "name": "Motion", "description": "Hall", "eventType": "md",
       "enabled": true, "tcpNotification": false}
    ]
  }
)";

std::mutex g_printMutex;

void print(const std::string& line)
{
    std::lock_guard lock(g_printMutex);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::printf("%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
}

std::string randomPassword()
{
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string password;
    for (int i = 0; i < 16; ++i)
        password += kAlphabet[pick(device)];
    return password;
}

std::optional<std::uint16_t> parsePort(const std::string& text)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

CameraConfig defaultConfig()
{
    CameraConfig config;
    config.auth = AuthScheme::digest;
    config.rules = {
        {1, "Motion Hall", "Motion in the hall", "md", true, false},
        {2, "Line Crossing", "Someone crossed the gate line", "vca", true, false},
        {3, "Face Detection", "Faces at the entrance", "fd", false, false},
    };
    return config;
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
    for (const auto& r: camera.rules())
    {
        if (r.number == rule.number)
        {
            print("rule " + std::to_string(r.number) + " \"" + r.name
                + "\" not sent: " + (!r.enabled ? "the rule is disabled" : "its TCP notification is off"));
        }
    }
}

void stopProgram()
{
    ::kill(::getpid(), SIGTERM);
}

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

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::string> configPath;
    std::optional<std::string> bind;
    std::optional<std::uint16_t> httpPort;
    std::optional<std::uint16_t> notificationPort;
    std::optional<AuthScheme> auth;
    std::optional<std::string> user;
    bool scene = false;
    bool interactiveMode = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "vca-camera-sim: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        auto port = [&]()
        {
            const std::string text = value();
            const auto p = parsePort(text);
            if (!p)
            {
                std::fprintf(stderr, "vca-camera-sim: %s: not a port: %s\n", arg.c_str(), text.c_str());
                std::exit(2);
            }
            return *p;
        };
        if (arg == "-h" || arg == "--help")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        else if (arg == "-c" || arg == "--config")
            configPath = value();
        else if (arg == "--bind")
            bind = value();
        else if (arg == "--http-port")
            httpPort = port();
        else if (arg == "--notification-port")
            notificationPort = port();
        else if (arg == "--auth")
        {
            const std::string name = value();
            if (name == "none")
                auth = AuthScheme::none;
            else if (name == "basic")
                auth = AuthScheme::basic;
            else if (name == "digest")
                auth = AuthScheme::digest;
            else
            {
                std::fprintf(stderr, "vca-camera-sim: --auth must be none, basic or digest\n");
                return 2;
            }
        }
        else if (arg == "--user")
            user = value();
        else if (arg == "--scene")
            scene = true;
        else if (arg == "--interactive")
            interactiveMode = true;
        else
        {
            std::fprintf(stderr, "vca-camera-sim: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
    }

    CameraConfig config = defaultConfig();
    if (configPath)
    {
        std::string error;
        auto loaded = CameraConfig::fromJsonFile(*configPath, &error);
        if (!loaded)
        {
            std::fprintf(stderr, "vca-camera-sim: %s\n", error.c_str());
            return 1;
        }
        config = std::move(*loaded);
    }
    if (bind)
        config.bindAddress = *bind;
    if (httpPort)
        config.httpPort = *httpPort;
    if (notificationPort)
        config.notificationPort = *notificationPort;
    if (auth)
        config.auth = *auth;
    if (user)
        config.user = *user;
    if (config.user.empty())
        config.user = "admin";
    bool generated = false;
    if (config.auth != AuthScheme::none && config.password.empty())
    {
        config.password = randomPassword();
        generated = true;
    }

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SimulatedCamera camera(config);
    camera.setLog(print);
    std::string error;
    if (!camera.start(&error))
    {
        std::fprintf(stderr, "vca-camera-sim: %s\n", error.c_str());
        return 1;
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
            + "\", password \"" + config.password + "\"" + (generated ? " (generated for this run)" : ""));
    }
    if (config.bindAddress != "127.0.0.1" && config.bindAddress != "::1")
        print("  warning: listening on " + config.bindAddress + ", reachable from other machines");
    printRules(camera);
    if (interactiveMode)
        print("type a rule number or an event type to fire it, \"rules\" to list them, \"quit\" to end");
    print("Ctrl-C stops");

    std::mutex sceneMutex;
    std::condition_variable sceneWake;
    bool stopping = false;
    std::thread sceneThread;
    if (scene)
    {
        sceneThread = std::thread(
            [&]
            {
                std::unique_lock lock(sceneMutex);
                for (int tick = 1;
                     !sceneWake.wait_for(lock, std::chrono::seconds(4), [&] { return stopping; }); ++tick)
                {
                    lock.unlock();
                    for (const auto& r: camera.rules())
                    {
                        if (r.eventType == "md" || tick % 4 == 0)
                            fire(camera, r);
                    }
                    lock.lock();
                }
            });
    }
    if (interactiveMode)
    {
        // Blocked in a read of standard input until the end; it ends the program then.
        std::thread(interactive, std::ref(camera)).detach();
    }

    int received = 0;
    sigwait(&signals, &received);
    {
        std::lock_guard lock(sceneMutex);
        stopping = true;
    }
    sceneWake.notify_all();
    if (sceneThread.joinable())
        sceneThread.join();
    camera.stop();
    print("stopped");
    // The input thread may still be blocked in its read; leave without waiting for it.
    std::fflush(stdout);
    _exit(0);
}
