// Latency from the camera's write to the host's handleMetadata, through the built plugin on
// loopback, against a one-way plain Asio reader of the same camera thread: an io_context on a
// thread of its own with one async_read_some of 4096 bytes outstanding, counting each message
// by memchr and taking the time in its completion. Both sides get the same messages from the
// same writing thread, alternately (message i to the plugin, then message i to plain Asio),
// and the writer waits for either in the same way (a yielding wait on an atomic count). A
// random pause of 0.5 to 1.5 ms before each, so that every measurement starts from sleeping
// threads, as with a real camera. Logging is off.
//
// latency_bench [--messages N] [--runs N]

#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "bench_support.h"

namespace {

using namespace bench;

struct Options
{
    int messages = 2000;
    int runs = 3;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--messages" && i + 1 < argc)
            options.messages = std::atoi(argv[++i]);
        else if (arg == "--runs" && i + 1 < argc)
            options.runs = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: latency_bench [--messages N] [--runs N]\n");
            std::exit(2);
        }
    }
    return options;
}

double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);

    NotificationServer server;
    auto camera = cameraReportingPort(server.port());
    PluginHost host;
    CountingHandler handler;
    std::atomic<Clock::time_point> lastStarted{};
    handler.setObserver(
        [&lastStarted](bool active, const char*, Clock::time_point at)
        {
            if (active)
                lastStarted.store(at);
        });
    auto* manager = host.obtainManager("http://" + camera->httpHostPort() + "/", kUser, kPassword);
    if (PluginHost::startAll(manager, &handler) != 0)
    {
        std::fprintf(stderr, "the manager did not start\n");
        return 1;
    }
    const int pluginConnection = server.accept();
    setNoDelay(pluginConnection);

    // The plain Asio reader: one read outstanding, each message counted where its header's
    // preamble is found, the time taken in the completion.
    NotificationServer asioServer;
    asio::io_context context(1);
    asio::ip::tcp::socket reader(context);
    reader.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), asioServer.port()));
    reader.set_option(asio::ip::tcp::no_delay(true));
    const int asioConnection = asioServer.accept();
    setNoDelay(asioConnection);
    std::atomic<std::uint64_t> asioMessages{0};
    std::atomic<Clock::time_point> asioLast{};
    char readBuffer[4096];
    std::function<void()> readNext;
    readNext = [&]
    {
        reader.async_read_some(asio::buffer(readBuffer),
            [&](const std::error_code& error, std::size_t n)
            {
                if (error)
                    return;
                const Clock::time_point at = Clock::now();
                std::uint64_t found = 0;
                for (const char* p = readBuffer; (p = static_cast<const char*>(std::memchr(
                                                      p, 'D', static_cast<std::size_t>(readBuffer + n - p))));
                     ++p)
                {
                    found += (readBuffer + n - p >= 7 && std::memcmp(p, "DOOFTEN", 7) == 0) ? 1 : 0;
                }
                asioLast.store(at);
                asioMessages.fetch_add(found, std::memory_order_release);
                readNext();
            });
    };
    readNext();
    std::thread asioThread([&context] { context.run(); });

    const std::string messages[] = {cameraMessage("md"), cameraMessage("vca"), cameraMessage("fd")};
    std::mt19937 random(14);
    std::uniform_int_distribution<int> pauseUs(500, 1500);

    std::vector<double> p50Ratio, p99Ratio, pluginP50, pluginP99, echoP50, echoP99;
    for (int run = 0; run < options.runs; ++run)
    {
        std::vector<double> plugin, roundTrip;
        for (int i = 0; i < options.messages; ++i)
        {
            const std::string& message = messages[i % 3];

            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            const std::uint64_t target = handler.started.load() + 1;
            const Clock::time_point written = Clock::now();
            writeAll(pluginConnection, message.data(), message.size());
            while (handler.started.load(std::memory_order_acquire) < target)
                std::this_thread::yield();
            plugin.push_back(microseconds(lastStarted.load() - written));

            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            const std::uint64_t asioTarget = asioMessages.load() + 1;
            const Clock::time_point sent = Clock::now();
            writeAll(asioConnection, message.data(), message.size());
            while (asioMessages.load(std::memory_order_acquire) < asioTarget)
                std::this_thread::yield();
            roundTrip.push_back(microseconds(asioLast.load() - sent));
        }
        const double a50 = percentile(plugin, 50), a99 = percentile(plugin, 99);
        const double e50 = percentile(roundTrip, 50), e99 = percentile(roundTrip, 99);
        std::printf("run %d, %d messages: write->handleMetadata p50 %.1f us p99 %.1f us; write->plain Asio "
                    "p50 %.1f us "
                    "p99 %.1f us; ratio p50 %.2fx p99 %.2fx\n",
            run + 1, options.messages, a50, a99, e50, e99, a50 / e50, a99 / e99);
        pluginP50.push_back(a50);
        pluginP99.push_back(a99);
        echoP50.push_back(e50);
        echoP99.push_back(e99);
        p50Ratio.push_back(a50 / e50);
        p99Ratio.push_back(a99 / e99);
    }
    std::printf("\nplugin write->handleMetadata: p50 %s us, p99 %s us\n", spread(pluginP50, 1).c_str(),
        spread(pluginP99, 1).c_str());
    std::printf("plain Asio write->completion: p50 %s us, p99 %s us\n", spread(echoP50, 1).c_str(),
        spread(echoP99, 1).c_str());
    std::printf("ratio plugin/plain Asio: p50 %sx, p99 %sx (keep p99 <= 1.1x)\n", spread(p50Ratio).c_str(),
        spread(p99Ratio).c_str());

    context.stop();
    asioThread.join();
    ::close(asioConnection);
    manager->stopFetchingMetadata();
    ::close(pluginConnection);
    return 0;
}
