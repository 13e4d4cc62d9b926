// Cost of one plugin log line at level 6, as a manager writes it for every step of a receive
// pass: the statement's composition, the library's formatting and the write to the log file.
// The baseline is a plain write(2) of a line of the same length to a file of its own.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <vek/kit/print_prefix.h>
#include <vek/utils/log.h>

namespace {

namespace log = vek::utils::log;

constexpr const char* kTag = "vca_metadata_plugin";

std::string tempPath(const char* name)
{
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory && *directory ? directory : "/tmp") + "/log_bench_"
        + std::to_string(::getpid()) + "_" + name;
}

// What logLine composes for `Message ready, size = 190 buffer size = 3800`.
std::string composeLine(long long size, long long bufferSize)
{
    std::string line = vek::kit::printPrefix(__FILE__);
    line.append(log::toString("Message ready, size = "));
    line.append(log::toString(size));
    line.append(log::toString(" buffer size = "));
    line.append(log::toString(bufferSize));
    return line;
}

void libraryLine(benchmark::State& state)
{
    static const std::string path = tempPath("library.log");
    if (state.thread_index() == 0)
    {
        ::unlink(path.c_str());
        log::setMaxLevel(6);
        log::setRateBound({0, 0, 0, 0}); //< Unbounded: the bench measures the writing, not the dropping.
        log::setFileSizeBound(0); //< One file, however many lines a run writes.
        if (!log::setSinkToFile(path))
            state.SkipWithError("cannot open the log file");
    }
    log::Logger* logger = log::getLogger(kTag);
    long long n = 0;
    for (auto _: state)
    {
        if (log::maxLevel() >= 6 && logger->isToBeLogged(6))
            logger->logForced(6, kTag, composeLine(190, 3800 - (++n % 20) * 190));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
    {
        log::setSinkToStandardError();
        ::unlink(path.c_str());
    }
}

// A camera's line: each thread writes about a camera of its own, under the rate bounds of the
// tag and of each camera, set so high that no line is dropped, so that what is measured is
// what the bounds cost a line that passes them (the lookup of the camera's bound).
void cameraLine(benchmark::State& state)
{
    static const std::string path = tempPath("camera.log");
    if (state.thread_index() == 0)
    {
        ::unlink(path.c_str());
        log::setMaxLevel(6);
        log::setRateBound({1'000'000'000, 1'000'000'000, 1'000'000'000, 1'000'000'000});
        log::setFileSizeBound(0); //< One file, however many lines a run writes.
        if (!log::setSinkToFile(path))
            state.SkipWithError("cannot open the log file");
    }
    const std::string camera = "127.0.0.1:" + std::to_string(8000 + state.thread_index());
    const log::ContextScope scope(camera);
    log::Logger* logger = log::getLogger(kTag);
    long long n = 0;
    for (auto _: state)
    {
        if (log::maxLevel() >= 6 && logger->isToBeLogged(6))
            logger->logForced(6, kTag, composeLine(190, 3800 - (++n % 20) * 190));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
    {
        log::setSinkToStandardError();
        ::unlink(path.c_str());
    }
}

// The same bytes per line as the library writes (timestamp, level, tag, thread, text).
void plainWrite(benchmark::State& state)
{
    static const std::string path = tempPath("plain.log");
    static int fd = -1;
    if (state.thread_index() == 0)
    {
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            state.SkipWithError("cannot open the file");
    }
    const std::string line = "2026-12-23 21:40:25.123 TRACE   " + std::string(kTag) + " [1234567] "
        + composeLine(190, 3800) + "\n";
    for (auto _: state)
    {
        if (::write(fd, line.data(), line.size()) < 0)
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
}

// A statement whose level is off: what every line costs a server that logs at level 3.
void levelOff(benchmark::State& state)
{
    log::setMaxLevel(3);
    log::Logger* logger = log::getLogger(kTag);
    for (auto _: state)
    {
        if (log::maxLevel() >= 6 && logger->isToBeLogged(6))
            logger->logForced(6, kTag, composeLine(190, 3800));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(libraryLine)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(cameraLine)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(plainWrite)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(levelOff);

} // namespace

BENCHMARK_MAIN();
