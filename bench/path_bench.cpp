// The whole receive path through the built plugin: a realistic stream written on loopback TCP
// to a manager's notification connection until the handler has counted a started packet for
// every event message; against a plain reader of the same bytes on the same server (recv of
// 4096 bytes and memchr of every line feed). Logging is off.
//
// path_bench [--megabytes N] [--runs N] [--allocations] [--plugin-only]

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_support.h"

// A counting malloc: the whole process's allocations, counted while g_counting is set.
// glibc's own entry points, which the counting functions below pass on to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {
// Both are constant-initialised, so they are ready even for allocations made before main, while
// static constructors run.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};

void countAllocation()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
// These definitions take the place of glibc's for the process. They have to pass on to the __libc_
// names, as calling malloc from here would recurse without end.
void* malloc(std::size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size)
{
    countAllocation();
    return __libc_realloc(pointer, size);
}
void free(void* pointer)
{
    __libc_free(pointer);
}
}

namespace {

using namespace bench;

struct Options
{
    int megabytes = 32;
    int runs = 5;
    bool allocations = false;
    bool pluginOnly = false;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // An option with a value matches only when another argument follows it, so a trailing
        // `--runs` falls through to the usage text and exit status 2.
        if (arg == "--megabytes" && i + 1 < argc)
            options.megabytes = std::atoi(argv[++i]);
        else if (arg == "--runs" && i + 1 < argc)
            options.runs = std::atoi(argv[++i]);
        else if (arg == "--allocations")
            options.allocations = true;
        else if (arg == "--plugin-only")
            options.pluginOnly = true;
        else
        {
            std::fprintf(
                stderr, "usage: path_bench [--megabytes N] [--runs N] [--allocations] [--plugin-only]\n");
            std::exit(2);
        }
    }
    return options;
}

struct Run
{
    double seconds = 0;
    // CPU time of the whole process over the run, so the writing and waiting threads are in it as
    // well as the reading one.
    double cpuSeconds = 0;
};

// Writes the stream to the manager's connection; done when the last event's packet arrived.
Run pluginRun(int connection, const Stream& stream, CountingHandler& handler)
{
    // The count carries on from run to run, so the target is relative: with 1000 counted so far
    // and 500 events in the stream it is 1500. It has to be set before the writer starts, or the
    // handler could pass it with no time stored.
    const std::uint64_t target = handler.started.load() + stream.eventMessages;
    handler.setStartedTarget(target);
    const double cpu0 = processCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::thread writer([&] { writeAll(connection, stream.bytes.data(), stream.bytes.size()); });
    // The time is stored just after the count reaches the target.
    while (handler.started.load(std::memory_order_acquire) < target || handler.reachedAt.load() < t0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    writer.join();
    // Uses the handler's own timestamp, not the moment the loop above woke, so its 200 us sleeps
    // do not lengthen the result. A reachedAt left by an earlier run is older than t0 and keeps
    // the loop waiting.
    const Clock::time_point t1 = handler.reachedAt.load();
    return {std::chrono::duration<double>(t1 - t0).count(), processCpuSeconds() - cpu0};
}

// The same bytes to a plain blocking reader: recv of up to 4096 bytes, memchr of each line feed.
Run baselineRun(int serverSide, int readerSide, const Stream& stream, std::size_t* lineFeeds)
{
    const double cpu0 = processCpuSeconds();
    Clock::time_point end;
    std::thread reader(
        [&]
        {
            char buffer[4096];
            std::size_t received = 0;
            std::size_t count = 0;
            // The connection stays open between runs, so no end of stream marks the end of the
            // data; the reader stops on the byte count instead.
            while (received < stream.bytes.size())
            {
                const ssize_t n = ::recv(readerSide, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received += static_cast<std::size_t>(n);
                const char* p = buffer;
                const char* const stop = buffer + n;
                // When the last byte of the chunk is a line feed, p reaches stop, memchr searches
                // zero bytes and returns null, which ends the loop.
                while (
                    (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p)))))
                {
                    ++count;
                    ++p;
                }
            }
            // Plain variables are enough for both results: the main thread reads them only after
            // join, which orders these writes before its reads.
            end = Clock::now();
            *lineFeeds = count;
        });
    // Taken after the reader thread is created, so the start of that thread is not in the wall
    // time, though it is in the CPU time.
    const Clock::time_point t0 = Clock::now();
    writeAll(serverSide, stream.bytes.data(), stream.bytes.size());
    reader.join();
    return {std::chrono::duration<double>(end - t0).count(), processCpuSeconds() - cpu0};
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    const Stream stream = realisticStream(static_cast<std::size_t>(options.megabytes) << 20);

    NotificationServer server;
    auto camera = cameraReportingPort(server.port());
    PluginHost host;
    CountingHandler handler;
    auto* manager = host.obtainManager("http://" + camera->httpHostPort() + "/", kUser, kPassword);
    if (PluginHost::startAll(manager, &handler) != 0)
    {
        std::fprintf(stderr, "the manager did not start\n");
        return 1;
    }
    // Both connections come to the same server, so the plugin's is accepted before the reader
    // connects; otherwise the two descriptors could be swapped.
    const int pluginConnection = server.accept();
    const int readerSide = connectLoopback(server.port());
    const int baselineConnection = server.accept();

    std::printf("stream: %zu bytes, %zu messages (%zu events), %.1f bytes per message; logging off\n",
        stream.bytes.size(), stream.messages, stream.eventMessages,
        static_cast<double>(stream.bytes.size()) / static_cast<double>(stream.messages));

    std::vector<double> pluginRate, baselineRate, ratio, pluginCpu, baselineCpu;
    for (int run = 0; run < options.runs; ++run)
    {
        const Run plugin = pluginRun(pluginConnection, stream, handler);
        const double messages = static_cast<double>(stream.messages);
        pluginRate.push_back(messages / plugin.seconds / 1e6);
        pluginCpu.push_back(plugin.cpuSeconds / messages * 1e9);
        if (options.pluginOnly)
        {
            std::printf("run %d: plugin %.3f s\n", run + 1, plugin.seconds);
            // Leaves the baseline vectors empty, which is why their summary below is printed only
            // without this option.
            continue;
        }
        std::size_t lineFeeds = 0;
        const Run baseline = baselineRun(baselineConnection, readerSide, stream, &lineFeeds);
        baselineRate.push_back(messages / baseline.seconds / 1e6);
        baselineCpu.push_back(baseline.cpuSeconds / messages * 1e9);
        // Both sides carry the same messages, so the throughput ratio is the times inverted:
        // plugin 0.4 s against baseline 0.1 s gives 0.25, printed per run as 1/4.0.
        ratio.push_back(baseline.seconds / plugin.seconds);
        std::printf(
            "run %d: plugin %.3f s, baseline %.3f s (%zu line feeds), plugin/baseline throughput 1/%.1f\n",
            run + 1, plugin.seconds, baseline.seconds, lineFeeds, plugin.seconds / baseline.seconds);
    }

    std::printf("\nplugin:   %s M messages/s, CPU %s ns per message (all threads)\n",
        spread(pluginRate).c_str(), spread(pluginCpu, 0).c_str());
    if (!options.pluginOnly)
    {
        std::printf("baseline: %s M messages/s, CPU %s ns per message (all threads)\n",
            spread(baselineRate).c_str(), spread(baselineCpu, 0).c_str());
        std::printf("ratio (plugin/baseline throughput): %s, that is 1/%.1f (goal >= 1/2)\n",
            spread(ratio, 3).c_str(), 1.0 / median(ratio));
    }

    if (options.allocations)
    {
        // A further pass after the timed runs, so that counting does not slow them. What the
        // plugin allocated at its start is not in the figure.
        const std::uint64_t before = g_allocations.load();
        g_counting = true;
        pluginRun(pluginConnection, stream, handler);
        g_counting = false;
        const auto count = static_cast<double>(g_allocations.load() - before);
        std::printf("allocations: %.2f per message, %.2f per event message (whole process, one stream)\n",
            count / static_cast<double>(stream.messages), count / static_cast<double>(stream.eventMessages));
    }

    // Stopped before the sockets close and before main returns: handler is destroyed ahead of
    // host, so the manager must no longer be delivering packets to it.
    manager->stopFetchingMetadata();
    ::close(pluginConnection);
    ::close(baselineConnection);
    ::close(readerSide);
    return 0;
}
