// A camera that comes back with its settings reset, through the built plugin: the manager
// configures it again before its next connection attempt, on the plugin's worker threads,
// and events come back. Each case waits the real 30-second delay and 15-second time-out.

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>

#include "manager_fixture.h"

#include <vca_sim/farm.h>
#include <vca_test/wait_for.h>

namespace manager_test {
namespace {

using vek::sdk::Error;
using Clock = std::chrono::steady_clock;

constexpr auto kDelayMin = 29s;
// One reconnection delay, a receive time-out and another delay, with room to spare.
constexpr auto kCycleWait = 120s;

const std::string kSilentCause =
    "Cause: the camera accepted the connection but sent nothing for 15 s, not even "
    "its heartbeat: configuring it again\\.$";
const std::string kRefusedCause = "Cause: the camera refused the connection to its notification port";
const std::string kEstablished = "Connection to VCA camera notification server established$";

// The queries of one configuration after a reset: both enabled rules are switched on again.
const std::vector<std::string> kReconfigurationQueries = {
    "action=list&group=eventprofile.P*.name",
    "action=list&group=eventprofile.P*.description",
    "action=list&group=eventprofile.P*.enable",
    "action=list&group=eventprofile.P*.Notification.Tcp.enable",
    "action=update&group=eventprofile.P0.Notification.tcp&enable=yes",
    "action=update&group=eventprofile.P1.Notification.tcp&enable=yes",
    "action=update&group=Event.Rule.health&tcp=yes&enable=yes&interval=13",
    "action=list&group=Event.Notify.tcp.listenport",
};

std::vector<std::string> authorizedQueries(const vca_sim::SimulatedCamera& camera)
{
    std::vector<std::string> result;
    for (const vca_sim::CgiRequest& request: camera.requests())
    {
        if (request.authorized)
            result.push_back(request.query);
    }
    return result;
}

// The number of threads of this process.
int threadCount()
{
    return static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// CPU time of this process so far.
std::chrono::milliseconds cpuTime()
{
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec));
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

class ManagerRecoveryTest: public ManagerTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(startCamera());
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
    }

    // Fires rule 0 every 200 ms until the handler has `count` packets or the bound passes;
    // the camera sends nothing for a rule whose notification is off.
    bool fireUntilDelivered(vca_sim::SimulatedCamera& camera, const vca_host::RecordingHandler& handler,
        std::size_t count, std::chrono::milliseconds timeout)
    {
        return vca_test::waitFor(
            [&]
            {
                camera.fireRule(0);
                return handler.count() >= count;
            },
            timeout, 200ms);
    }
};

struct ResetCase
{
    const char* name;
    bool newNotificationPort;
    bool firstConfigurationFails; //< The camera's CGI fails the first configuration's first query.
};

class ManagerResetTest: public ManagerRecoveryTest, public ::testing::WithParamInterface<ResetCase>
{};

// The camera resets its settings in place: TCP notification and heartbeat off, the same ports
// or a new notification port. The manager's next attempt after the silent (or refused) one is
// preceded by one configuration, with the start's queries, and delivers events again; a
// configuration that fails is tried again one delay later.
TEST_P(ManagerResetTest, CameraResetInPlaceGivesEventsAgainAfterOneConfiguration)
{
    const ResetCase& c = GetParam();
    m_managers.push_back(obtainManager());
    ASSERT_EQ(start(m_managers.back().get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    ASSERT_TRUE(m_camera->fireRule(0));
    ASSERT_TRUE(m_handler.waitForCount(2, kWait)) << "the event before the reset did not stop";

    m_camera->clearRequests();
    if (c.firstConfigurationFails)
    {
        vca_sim::QueryFault fault;
        fault.query = kReconfigurationQueries[0];
        fault.status = 500;
        fault.remaining = 1;
        m_camera->addQueryFault(fault);
    }
    const auto resetAt = Clock::now();
    m_camera->resetSettings(c.newNotificationPort);
    ASSERT_FALSE(m_camera->heartbeat().enabled);
    ASSERT_FALSE(m_camera->fireRule(0)) << "the reset left rule 0 notifying";

    // The connection that the camera accepts after its reset says nothing; a moved server's
    // old port refuses.
    ASSERT_TRUE(waitForMatching(c.newNotificationPort ? kRefusedCause : kSilentCause, 1, kCycleWait));
    if (c.firstConfigurationFails)
    {
        ASSERT_TRUE(waitForMatching("Failed to get VCA-camera analytic rules\\.$", 1, kCycleWait));
        ASSERT_TRUE(waitForMatching(
            "Failed to configure the camera again\\. Next attempt in 30 seconds\\.$", 1, kWait));
        const auto failedAt = Clock::now();
        const std::size_t failedQueries = authorizedQueries(*m_camera).size();
        ASSERT_TRUE(vca_test::waitFor(
            [&] { return authorizedQueries(*m_camera).size() > failedQueries; }, kCycleWait));
        EXPECT_GE(Clock::now() - failedAt, kDelayMin) << "configured again before the delay was over";
    }

    ASSERT_TRUE(fireUntilDelivered(*m_camera, m_handler, 3, kCycleWait)) << "no event after the reset";
    const auto firstEventAt = Clock::now();
    EXPECT_EQ(packetSummary()[2], "+md");

    // One configuration, after one that failed at reading the rules when the case says so.
    std::vector<std::string> queries = authorizedQueries(*m_camera);
    if (c.firstConfigurationFails)
    {
        ASSERT_GT(queries.size(), kReconfigurationQueries.size());
        const auto firstOfLast = queries.end() - static_cast<std::ptrdiff_t>(kReconfigurationQueries.size());
        EXPECT_EQ(queries.front(), kReconfigurationQueries[0]);
        for (auto query = queries.begin(); query != firstOfLast; ++query)
        {
            EXPECT_EQ(query->rfind("action=list&group=eventprofile.", 0), 0U)
                << "the failed configuration went on: " << *query;
        }
        queries.erase(queries.begin(), firstOfLast);
    }
    EXPECT_EQ(queries, kReconfigurationQueries);
    EXPECT_TRUE(m_camera->heartbeat().enabled);
    EXPECT_EQ(m_camera->heartbeat().intervalSeconds, 13);
    // The first connection, the silent attempt (none on a moved server's old port), then the
    // one that works.
    EXPECT_EQ(countMatching(kEstablished), c.newNotificationPort ? 2U : 3U);
    EXPECT_EQ(countMatching(kSilentCause), c.newNotificationPort ? 0U : 1U);
    EXPECT_EQ(countMatching(kRefusedCause), c.newNotificationPort ? 1U : 0U);
    EXPECT_EQ(m_camera->connectionCount(), 1);
    std::cout << "[ figure ] " << c.name << ": first event " << seconds(firstEventAt - resetAt)
              << " s after the camera came back\n";
}

INSTANTIATE_TEST_SUITE_P(Resets, ManagerResetTest,
    ::testing::Values(ResetCase{"SamePorts", false, false}, ResetCase{"NewNotificationPort", true, false},
        ResetCase{"ConfigurationFailsOnce", false, true}),
    [](const ::testing::TestParamInfo<ResetCase>& param) { return std::string(param.param.name); });

// A connection that brought bytes is no silent camera: its time-out is followed by a plain
// reconnection, and the camera's settings are not touched.
TEST_F(ManagerRecoveryTest, CameraThatSentSomethingIsNeverConfiguredAgain)
{
    m_managers.push_back(obtainManager());
    ASSERT_EQ(start(m_managers.back().get(), {kMotionId}), Error::noError);
    ASSERT_NO_FATAL_FAILURE(waitConnected(1));
    m_camera->sendMessage("heartbeat");
    ASSERT_TRUE(waitForMatching("Message received\\. Type = heartbeat$", 1, kWait));
    m_camera->setStalled(true);
    ASSERT_TRUE(waitForMatching("Receive failed\\. Connection broken or closed", 1, kCycleWait));
    m_camera->setStalled(false);
    m_camera->clearRequests();

    ASSERT_TRUE(m_camera->waitForAccepted(2, kCycleWait));
    ASSERT_NO_FATAL_FAILURE(waitConnected(2));
    ASSERT_TRUE(m_camera->fireRule(0));
    ASSERT_TRUE(m_handler.waitForCount(1, kWait));
    EXPECT_TRUE(m_camera->requests().empty())
        << "the camera was configured again: " << m_camera->requests()[0].query;
    EXPECT_EQ(countMatching("Cause: "), 0U);
}

// The configuration runs on a worker while the camera holds its first answer: every manager
// on every I/O thread still delivers meanwhile, and a stop returns without waiting for the
// exchange. After it, nothing of the stopped manager runs: no further request, no connection;
// the plugin's release joins the worker, and the library can go.
TEST_F(ManagerRecoveryTest, ConfigurationHoldsNoIoThreadAndAStopDoesNotWaitForIt)
{
    // The camera under test, and enough managers of another camera that every I/O thread has some.
    std::unique_ptr<vca_sim::SimulatedCamera> resetCamera = makeCamera();
    ASSERT_NE(resetCamera, nullptr);
    vca_host::RecordingHandler resetHandler;
    ManagerPtr manager = obtainManager(*resetCamera);
    ASSERT_EQ(start(manager.get(), {kMotionId}, &resetHandler), Error::noError);
    ASSERT_TRUE(resetCamera->waitForAccepted(1, kWait));
    const int others = 16;
    std::vector<std::unique_ptr<vca_host::RecordingHandler>> handlers;
    for (int i = 0; i < others; ++i)
    {
        handlers.push_back(std::make_unique<vca_host::RecordingHandler>());
        m_managers.push_back(obtainManager());
        ASSERT_EQ(start(m_managers.back().get(), {kMotionId}, handlers.back().get()), Error::noError);
    }
    ASSERT_TRUE(m_camera->waitForAccepted(others, kWait));
    ASSERT_TRUE(waitForMatching(kEstablished, others + 1, kWait));

    vca_sim::QueryFault hold;
    hold.query = kReconfigurationQueries[0];
    hold.stallInBody = true; //< Until the plugin gives up the exchange, at its bound.
    resetCamera->addQueryFault(hold);
    resetCamera->clearRequests();
    resetCamera->resetSettings();
    ASSERT_TRUE(waitForMatching(kSilentCause, 1, kCycleWait));
    ASSERT_TRUE(vca_test::waitFor([&] { return !authorizedQueries(*resetCamera).empty(); }, kCycleWait))
        << "the camera was not configured again";
    const auto heldAt = Clock::now();

    m_camera->sendMessage("md");
    for (int i = 0; i < others; ++i)
        EXPECT_TRUE(handlers[static_cast<std::size_t>(i)]->waitForCount(1, kWait)) << "manager " << i;

    auto stopped = std::async(std::launch::async, [&manager] { return manager->stopFetchingMetadata(); });
    ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready) << "the stop waits for the exchange";
    const auto stoppedAt = Clock::now();
    EXPECT_EQ(stopped.get(), Error::noError);
    std::cout << "[ figure ] the stop returned " << seconds(stoppedAt - heldAt)
              << " s after the held exchange began\n";

    m_managers.clear();
    manager.reset();
    m_plugin.reset(); //< Joins the worker, once its exchange has reached its bound.
    m_library.reset();
    // The rules are read in one step: no step after it, none that changes the camera.
    for (const std::string& query: authorizedQueries(*resetCamera))
    {
        EXPECT_EQ(query.rfind("action=list&group=eventprofile.", 0), 0U)
            << "the stopped manager's configuration went on: " << query;
    }
    EXPECT_EQ(resetCamera->acceptedCount(), 2);
    EXPECT_EQ(resetCamera->connectionCount(), 0);
    EXPECT_EQ(countMatching("Failed to configure the camera again"), 0U);
}

// 200 cameras of a farm reset at once: every one gives events again after one configuration;
// the log shows the figures of the storm.
TEST_F(ManagerRecoveryTest, FarmResetAtOnceRecoversEveryCamera)
{
    constexpr int kCameras = 200;
    // The plugin's side needs about as many descriptors as the farm's.
    const vca_sim::DescriptorBudget budget = vca_sim::checkDescriptors(2 * kCameras);
    ASSERT_GE(budget.camerasThatFit, 2 * kCameras) << "too few descriptors: limit " << budget.limit;
    vca_sim::CameraConfig base = m_camera->config();
    vca_sim::FarmSettings settings;
    settings.cameras = kCameras;
    settings.ioThreads = 4;
    vca_sim::Farm farm(base, settings);
    std::string error;
    ASSERT_TRUE(farm.start(&error)) << error;

    std::vector<std::unique_ptr<vca_host::RecordingHandler>> handlers;
    for (vca_sim::FarmCamera& camera: farm.cameras())
    {
        handlers.push_back(std::make_unique<vca_host::RecordingHandler>());
        m_managers.push_back(obtainManager(*camera.camera));
        ASSERT_EQ(start(m_managers.back().get(), {kMotionId}, handlers.back().get()), Error::noError)
            << camera.name;
    }
    ASSERT_TRUE(waitForMatching(kEstablished, kCameras, kWait));

    const int threadsBefore = threadCount();
    const auto resetAt = Clock::now();
    for (vca_sim::FarmCamera& camera: farm.cameras())
        camera.camera->resetSettings();
    ASSERT_TRUE(waitForMatching(kSilentCause, kCameras, kCycleWait));
    // The storm begins with the first camera's first query, a delay after its silence.
    std::vector<std::size_t> requestsBefore;
    for (vca_sim::FarmCamera& camera: farm.cameras())
        requestsBefore.push_back(camera.camera->requests().size());
    const auto queried = [&]
    {
        for (std::size_t i = 0; i < requestsBefore.size(); ++i)
        {
            if (farm.cameras()[i].camera->requests().size() > requestsBefore[i])
                return true;
        }
        return false;
    };
    ASSERT_TRUE(vca_test::waitFor(queried, kCycleWait, 20ms)) << "no camera was configured again";
    const auto cpuAtStorm = cpuTime();
    const auto stormAt = Clock::now();

    // Every camera fires until its manager has an event of after the reset.
    std::vector<std::optional<Clock::time_point>> firstEvent(kCameras);
    int maxThreads = threadCount();
    const bool recovered = vca_test::waitFor(
        [&]
        {
            maxThreads = std::max(maxThreads, threadCount());
            bool all = true;
            for (int i = 0; i < kCameras; ++i)
            {
                const auto index = static_cast<std::size_t>(i);
                if (firstEvent[index])
                    continue;
                if (handlers[index]->count() > 0)
                {
                    firstEvent[index] = Clock::now();
                    continue;
                }
                all = false;
                farm.cameras()[index].camera->postRule(0);
            }
            return all;
        },
        kCycleWait, 100ms);
    const auto cpuSpent = cpuTime() - cpuAtStorm;
    const auto stormTime = Clock::now() - stormAt;
    int missing = 0;
    for (const auto& at: firstEvent)
        missing += at ? 0 : 1;
    ASSERT_TRUE(recovered) << missing << " of " << kCameras << " cameras gave no event again";
    EXPECT_EQ(countMatching(kSilentCause), static_cast<std::size_t>(kCameras))
        << "a camera was configured twice";
    EXPECT_EQ(countMatching("Failed to configure the camera again"), 0U);
    EXPECT_LE(maxThreads - threadsBefore, 4) << "more worker threads than the pool's bound";

    std::vector<double> times;
    times.reserve(firstEvent.size());
    for (const auto& at: firstEvent)
        times.push_back(seconds(*at - resetAt));
    std::sort(times.begin(), times.end());
    std::cout << "[ figure ] " << kCameras << " cameras reset at once: first event after " << times.front()
              << " s (first camera), " << times[times.size() / 2] << " s (median), " << times.back()
              << " s (last)\n"
              << "[ figure ] configuration storm, from the first query to the last camera's first event: "
              << cpuSpent.count() << " ms CPU of the process (plugin, farm and test) in "
              << seconds(stormTime) << " s; threads " << threadsBefore << " before, at most " << maxThreads
              << " during\n";
    m_managers.clear();
}

} // namespace
} // namespace manager_test
