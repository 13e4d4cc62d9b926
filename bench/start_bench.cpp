// A manager's start through the built plugin (every CGI exchange, Digest by default, until the camera
// has accepted the notification connection) against one curl command line doing the same
// exchanges with keep-alive against the same simulated camera, measured alternately in the
// same run. curl's figure is its own transfer time (the sum of time_total over its URLs),
// which leaves out the start of the curl process.
//
// start_bench [--runs N] [--auth digest|basic|none]
//
// Also counts the requests of a start: each exchange, and each challenge the camera answered
// with a 401 before it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

// Rule 0 enabled with notification off (the start switches it on), rule 1 enabled and on,
// rule 2 disabled: a start makes every kind of exchange.
std::vector<vca_sim::Rule> rules()
{
    return {
        {0, "Door", "Front door", "md", true, false},
        {1, "Hall", "Hall way", "vca", true, true},
        {2, "Yard", "Back yard", "fd", false, false},
    };
}

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c: text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    std::string auth = "digest";
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (arg == "--auth" && i + 1 < argc
            && (std::string(argv[i + 1]) == "digest" || std::string(argv[i + 1]) == "basic"
                || std::string(argv[i + 1]) == "none"))
            auth = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: start_bench [--runs N] [--auth digest|basic|none]\n");
            return 2;
        }
    }

    vca_sim::CameraConfig config;
    config.auth = auth == "digest" ? vca_sim::AuthScheme::digest
        : auth == "basic"          ? vca_sim::AuthScheme::basic
                                   : vca_sim::AuthScheme::none;
    config.user = kUser;
    config.password = kPassword;
    config.rules = rules();
    vca_sim::SimulatedCamera camera(config);
    std::string error;
    if (!camera.start(&error))
    {
        std::fprintf(stderr, "simulated camera: %s\n", error.c_str());
        return 1;
    }
    const std::string url = "http://" + camera.httpHostPort() + "/";
    PluginHost host;
    CountingHandler handler;

    std::vector<double> pluginMs, curlMs, ratio;
    std::size_t pluginRequests = 0, curlRequests = 0, exchanges = 0;
    for (int run = 0; run < runs; ++run)
    {
        camera.setRules(rules());
        camera.clearRequests();
        auto* manager = host.obtainManager(url, kUser, kPassword);
        const int accepted = camera.acceptedCount();
        const Clock::time_point t0 = Clock::now();
        if (PluginHost::startAll(manager, &handler) != 0 || !camera.waitForAccepted(accepted + 1, 10s))
        {
            std::fprintf(stderr, "the start failed\n");
            return 1;
        }
        const double plugin = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        manager->stopFetchingMetadata();
        host.releaseManagers();

        std::string command = "curl -s -g"
            + (auth == "none" ? std::string()
                              : " --" + auth + " -u " + shellQuoted(std::string(kUser) + ":" + kPassword))
            + " -w '%{stderr}%{time_total}\\n'";
        const auto requests = camera.requests();
        pluginRequests = requests.size();
        exchanges = 0;
        for (const vca_sim::CgiRequest& request: requests)
        {
            if (!request.authorized)
                continue;
            command += " " + shellQuoted(url.substr(0, url.size() - 1) + request.path + "?" + request.query);
            ++exchanges;
        }
        command += " 2>&1 >/dev/null";

        camera.setRules(rules());
        camera.clearRequests();
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return 1;
        double curlSeconds = 0;
        double t = 0;
        while (std::fscanf(pipe, "%lf", &t) == 1)
            curlSeconds += t;
        if (::pclose(pipe) != 0)
        {
            std::fprintf(stderr, "curl failed: %s\n", command.c_str());
            return 1;
        }
        curlRequests = camera.requests().size();
        const double curl = curlSeconds * 1000;
        pluginMs.push_back(plugin);
        curlMs.push_back(curl);
        ratio.push_back(plugin / curl);
    }
    std::printf("login %s: %zu exchanges, %zu requests from the plugin per start (%zu challenged), %zu from "
                "curl, %d runs\n",
        auth.c_str(), exchanges, pluginRequests, pluginRequests - exchanges, curlRequests, runs);
    std::printf("plugin start until the notification connection: %s ms\n", spread(pluginMs).c_str());
    std::printf("curl%s, one command line, time_total summed: %s ms\n",
        auth == "none" ? "" : (" --" + auth).c_str(), spread(curlMs).c_str());
    std::printf("ratio plugin/curl: %sx (keep <= 0.5x)\n", spread(ratio).c_str());
    return 0;
}
