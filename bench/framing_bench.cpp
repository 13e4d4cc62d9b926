// The manager's receive pass over the notification stream, as it runs on its I/O thread after
// every read (walkReceiveBuffer: header checks, the type read in place up to its first zero
// byte and looked up among the watched types, the rest moved to the front of the 4096-byte
// receive buffer once per pass), with logging off;
// against memcpy of each read into a 4096-byte buffer plus memchr of every line feed of the
// same reads. The stream is md/vca/fd messages and heartbeats as the simulated camera builds
// them; each read takes what the receive buffer has room for, as on a busy connection, or one
// message, as on a quiet one.
//
// framing_bench [Google Benchmark options, e.g. --benchmark_repetitions=5]

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <vek/mediaserver_plugins/metadata/vca/notification_message.h>
#include <vek/mediaserver_plugins/metadata/vca/notification_stream.h>

#include "bench_support.h"

namespace {

using namespace vek::mediaserver_plugins::metadata::vca;

constexpr std::size_t kStreamBytes = 256 * 1024;

struct Reads
{
    bench::Stream stream;
    std::vector<int> sizes; //< The bytes of each read, in order; they cover the stream.
};

// Full reads: each takes min(free capacity, rest of the stream), the capacity left by the
// incomplete message that the previous pass kept.
Reads fullReads()
{
    Reads reads{bench::realisticStream(kStreamBytes), {}};
    const std::string& bytes = reads.stream.bytes;
    std::size_t offset = 0;
    int kept = 0;
    while (offset < bytes.size())
    {
        const int size = static_cast<int>(std::min<std::size_t>(
            static_cast<std::size_t>(kReceiveBufferCapacity - kept), bytes.size() - offset));
        reads.sizes.push_back(size);
        // What stays after the pass: the tail that does not make a complete message.
        int present = kept + size;
        const char* start =
            bytes.data() + offset + static_cast<std::size_t>(size) - static_cast<std::size_t>(present);
        while (present > 0)
        {
            const HeaderCheck header = checkMessageHeader(start, present);
            if (header.state != HeaderState::ready)
                break;
            start += header.messageSize;
            present -= static_cast<int>(header.messageSize);
        }
        kept = present;
        offset += static_cast<std::size_t>(size);
    }
    return reads;
}

// One message per read.
Reads messageReads()
{
    Reads reads{bench::realisticStream(kStreamBytes), {}};
    const std::string& bytes = reads.stream.bytes;
    for (std::size_t offset = 0; offset < bytes.size();)
    {
        const auto size = static_cast<int>(readMessageSize(bytes.data() + offset));
        reads.sizes.push_back(size);
        offset += static_cast<std::size_t>(size);
    }
    return reads;
}

const Reads& readsFor(int pattern)
{
    static const Reads full = fullReads();
    static const Reads single = messageReads();
    return pattern == 0 ? full : single;
}

void setCounters(benchmark::State& state, const Reads& reads)
{
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(reads.stream.messages));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reads.stream.bytes.size()));
}

void plugin(benchmark::State& state)
{
    const Reads& reads = readsFor(static_cast<int>(state.range(0)));
    QByteArray buffer;
    buffer.reserve(kReceiveBufferCapacity);
    std::size_t typeBytes = 0;
    // The manager's pass: the type read in place and looked up among the watched types.
    const std::string_view watched[] = {"md", "vca", "fd"};
    const auto treatMessage = [&typeBytes, &watched](char* message, int messageSize)
    {
        const std::string_view type = readNotificationType(message, messageSize);
        for (const std::string_view name: watched)
        {
            if (name == type)
            {
                typeBytes += type.size();
                break;
            }
        }
    };
    for (auto _: state)
    {
        buffer.resize(0);
        const char* next = reads.stream.bytes.data();
        for (const int size: reads.sizes)
        {
            buffer.append(next, size);
            next += size;
            walkReceiveBuffer(&buffer, treatMessage, "127.0.0.1:1");
        }
    }
    benchmark::DoNotOptimize(typeBytes);
    setCounters(state, reads);
}

void baseline(benchmark::State& state)
{
    const Reads& reads = readsFor(static_cast<int>(state.range(0)));
    char buffer[kReceiveBufferCapacity];
    std::size_t lineFeeds = 0;
    for (auto _: state)
    {
        const char* next = reads.stream.bytes.data();
        for (const int size: reads.sizes)
        {
            std::memcpy(buffer, next, static_cast<std::size_t>(size));
            benchmark::ClobberMemory();
            next += size;
            const char* p = buffer;
            const char* const end = buffer + size;
            while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))))
            {
                ++lineFeeds;
                ++p;
            }
        }
    }
    benchmark::DoNotOptimize(lineFeeds);
    setCounters(state, reads);
}

// Arguments: 0 full reads, 1 one message per read.
BENCHMARK(plugin)->Arg(0)->Arg(1);
BENCHMARK(baseline)->Arg(0)->Arg(1);

// The console report, and the time per iteration of each run (the median when repeated).
class RatioReporter: public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run: runs)
        {
            if (run.run_type == Run::RT_Iteration && run.repetitions > 1)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            times[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const auto& [pattern, label]: {std::pair{"0", "full reads"}, std::pair{"1", "one message per read"}})
    {
        const auto plugin = reporter.times.find(std::string("plugin/") + pattern);
        const auto baseline = reporter.times.find(std::string("baseline/") + pattern);
        if (plugin == reporter.times.end() || baseline == reporter.times.end())
            continue;
        const Reads& reads = readsFor(pattern[0] - '0');
        std::printf(
            "%s: %zu messages (%.1f bytes each) in %zu reads: plugin %.1f ns per message, baseline %.1f ns, "
            "plugin/baseline throughput 1/%.1f (goal >= 1/2)\n",
            label, reads.stream.messages,
            static_cast<double>(reads.stream.bytes.size()) / static_cast<double>(reads.stream.messages),
            reads.sizes.size(), plugin->second / static_cast<double>(reads.stream.messages),
            baseline->second / static_cast<double>(reads.stream.messages), plugin->second / baseline->second);
    }
    return 0;
}
