// Stop error through the built plugin: 12 managers, each on its own loopback connection,
// watching md, vca and fd. For every camera and type a driver repeats: a random pause, a burst
// of 1 to 3 messages of that type 50 to 600 ms apart, then it waits for the stopped packet.
// The types of a camera overlap in time, so the manager's check timer serves several running
// events. Stop error = stopped packet in the handler - write of the last message - 3000 ms.
// The floor, in the same run: a plain Asio steady_timer on a thread of its own, armed at each
// last message's write for 3000 ms; its lateness.
//
// stop_bench [--events N] [--cameras N]

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "bench_support.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr auto kHold = 3000ms;
// The position in this array is the type's index throughout: messages, lastStop, stopCount and the
// drivers' t use the same order.
const char* const kTypes[] = {"md", "vca", "fd"};

int typeIndex(const char* type)
{
    for (int i = 0; i < 3; ++i)
    {
        if (std::string_view(type) == kTypes[i])
            return i;
    }
    return -1;
}

// Shared between its three drivers and the handler's callback. Its mutexes make it immovable, and
// the observer keeps a raw pointer to it, so it lives behind a unique_ptr.
struct Camera
{
    CountingHandler handler;
    int connection = -1;
    std::mutex writeMutex; //< The drivers of its three types share the connection.
    // Guards lastStop and stopCount, which the callback writes and the drivers read.
    std::mutex stopMutex;
    std::condition_variable stopped;
    Clock::time_point lastStop[3]{};
    int stopCount[3]{};
};

double milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    int targetEvents = 300;
    int cameraCount = 12;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--events" && i + 1 < argc)
            targetEvents = std::atoi(argv[++i]);
        else if (arg == "--cameras" && i + 1 < argc)
            cameraCount = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: stop_bench [--events N] [--cameras N]\n");
            return 2;
        }
    }

    NotificationServer server;
    auto cgi = cameraReportingPort(server.port());
    PluginHost host;
    std::vector<std::unique_ptr<Camera>> cameras;
    for (int c = 0; c < cameraCount; ++c)
    {
        auto camera = std::make_unique<Camera>();
        Camera* self = camera.get();
        camera->handler.setObserver(
            [self](bool active, const char* type, Clock::time_point at)
            {
                const int index = typeIndex(type);
                if (active || index < 0)
                    return;
                {
                    std::lock_guard lock(self->stopMutex);
                    self->lastStop[index] = at;
                    ++self->stopCount[index];
                }
                // Three drivers wait on this one condition variable, each for its own type, so
                // notify_one could wake the wrong one and leave the right one asleep.
                self->stopped.notify_all();
            });
        auto* manager = host.obtainManager("http://" + cgi->httpHostPort() + "/", kUser, kPassword);
        if (PluginHost::startAll(manager, &camera->handler) != 0)
        {
            std::fprintf(stderr, "manager %d did not start\n", c);
            return 1;
        }
        // Started one after the other, so the connections arrive in camera order.
        camera->connection = server.accept();
        setNoDelay(camera->connection);
        cameras.push_back(std::move(camera));
    }

    asio::io_context floorContext;
    // Keeps run() from returning while no timer is pending, as at the start, before a driver has
    // armed one.
    auto floorWork = asio::make_work_guard(floorContext);
    std::thread floorThread([&floorContext] { floorContext.run(); });

    // Guards started, errors, errorTimes and floorLateness; the last is written on the floor
    // thread, the others by the drivers.
    std::mutex resultMutex;
    std::vector<double> errors, floorLateness;
    std::vector<std::pair<double, double>> errorTimes; //< Error and seconds since the begin.
    int started = 0;
    const std::string messages[] = {cameraMessage("md"), cameraMessage("vca"), cameraMessage("fd")};

    const Clock::time_point begin = Clock::now();
    auto drive = [&](int c, int t, unsigned seed)
    {
        Camera& camera = *cameras[static_cast<std::size_t>(c)];
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pause(0, 700), spacing(50, 600), burst(1, 3);
        for (;;)
        {
            {
                // An event is claimed under the lock before it is played, so the drivers together
                // run no more than targetEvents; one that finds none left returns.
                std::lock_guard lock(resultMutex);
                if (started >= targetEvents)
                    return;
                ++started;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            int stopsBefore;
            {
                std::lock_guard lock(camera.stopMutex);
                // Taken before the first write, so that a stop arriving at any moment after it is
                // noticed, even before the wait below begins.
                stopsBefore = camera.stopCount[t];
            }
            Clock::time_point last;
            const int count = burst(random);
            for (int m = 0; m < count; ++m)
            {
                // Sleeps before taking the write lock, so the camera's other types can write
                // meanwhile. At most about 600 ms separates two messages, well below the hold, so
                // a burst stays one event.
                if (m > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(spacing(random)));
                std::lock_guard lock(camera.writeMutex);
                // Read once the lock is held, so waiting for another driver's write is not charged
                // to the plugin. After the loop it holds the time of the burst's last message.
                last = Clock::now();
                writeAll(camera.connection, messages[t].data(), messages[t].size());
            }
            // The expiry is absolute, so time spent since the write does not push it back. The
            // completion captures the shared_ptr, which keeps the timer alive after this iteration
            // has ended.
            auto timer = std::make_shared<asio::steady_timer>(floorContext, last + kHold);
            timer->async_wait(
                [timer, &resultMutex, &floorLateness](const std::error_code&)
                {
                    const double late = milliseconds(Clock::now() - timer->expiry());
                    std::lock_guard lock(resultMutex);
                    floorLateness.push_back(late);
                });
            Clock::time_point stop;
            {
                std::unique_lock lock(camera.stopMutex);
                // The predicate is checked under the lock before sleeping, so a stop that has
                // already arrived is not lost. 10 s covers the 3 s hold with a wide margin; past
                // that the whole bench exits with status 1.
                if (!camera.stopped.wait_for(lock, 10s, [&] { return camera.stopCount[t] > stopsBefore; }))
                {
                    std::fprintf(stderr, "camera %d type %s: no stopped packet\n", c, kTypes[t]);
                    std::exit(1);
                }
                stop = camera.lastStop[t];
            }
            std::lock_guard lock(resultMutex);
            // A last message at 10.0000 s and a stop at 13.0004 s give 0.4 ms; a stop that came
            // early gives a negative error.
            errors.push_back(milliseconds(stop - last - kHold));
            errorTimes.emplace_back(errors.back(), std::chrono::duration<double>(last - begin).count());
        }
    };

    std::vector<std::thread> drivers;
    for (int c = 0; c < cameraCount; ++c)
    {
        for (int t = 0; t < 3; ++t)
            drivers.emplace_back(drive, c, t, static_cast<unsigned>(c * 3 + t + 1));
    }
    for (auto& driver: drivers)
        driver.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Released only after the drivers have ended and can arm no more timers. run() then returns
    // once the pending ones have fired, so after the join floorLateness is complete and needs no
    // lock.
    floorWork.reset();
    floorThread.join();

    std::vector<double> e = errors, f = floorLateness;
    std::printf("%zu events on %d cameras (md, vca, fd overlapping) in %.0f s\n", errors.size(), cameraCount,
        seconds);
    std::printf("stop error (stopped packet - last message - 3000 ms): min %.3f p50 %.3f p90 %.3f p99 %.3f "
                "max %.3f ms "
                "(goal p99 <= 1 ms)\n",
        percentile(e, 0), percentile(e, 50), percentile(e, 90), percentile(e, 99), percentile(e, 100));
    std::printf("floor, plain Asio timer armed at the write: p50 %.3f p90 %.3f p99 %.3f max %.3f ms\n",
        percentile(f, 50), percentile(f, 90), percentile(f, 99), percentile(f, 100));
    std::printf("ratio p99 plugin/floor: %.1fx\n", percentile(e, 99) / percentile(f, 99));
    std::sort(errorTimes.begin(), errorTimes.end(), std::greater<>());
    std::printf("largest errors:");
    for (std::size_t i = 0; i < std::min<std::size_t>(5, errorTimes.size()); ++i)
        std::printf(" %.3f ms (last message at %.1f s)", errorTimes[i].first, errorTimes[i].second);
    std::printf("\n");

    for (auto& camera: cameras)
        ::close(camera->connection);
    // Released explicitly, because cameras is destroyed before host and the managers were given
    // pointers to the handlers inside it.
    host.releaseManagers();
    return 0;
}
