/*
 * Builds what the end-to-end tests share: raw camera messages, short packet keys, a gate that can
 * block a handler, and one camera and one plugin per test. A test starts the camera and loads the
 * plugin in either order, obtains a manager for the camera's URL, and starts it with type ids.
 * Packets then reach m_handler unless the test passes its own handler, and the waiting helpers
 * follow progress through the camera's connection count and the plugin's log. HandlerGate blocks
 * the delivering thread itself, so a test can hold a manager in the middle of a delivery.
 */
#include "manager_fixture.h"

#include <vca_test/wait_for.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace manager_test {

std::vector<vca_sim::Rule> defaultRules()
{
    return {
        {0, "Door", "Front door", "md", /*enabled*/ true, /*tcpNotification*/ false},
        {1, "Hall", "Hall way", "vca", true, true},
        {2, "Yard", "Back yard", "fd", false, false},
    };
}

std::string rawMessage(const std::string& body, const std::string& sizeText)
{
    // The header takes 28 bytes, 8 of preamble and 20 of size field, and the size counts it too: a
    // 100-byte body gives "128".
    std::string sizeField = sizeText.empty() ? std::to_string(28 + body.size()) : sizeText;
    // Pads a short number with zero bytes and would cut a longer text, so the body starts at byte
    // 28 whatever `sizeText` holds.
    sizeField.resize(20, '\0');
    // The explicit length keeps the preamble's closing zero byte; built from the bare literal, the
    // string would end before it.
    return std::string("DOOFTEN\0", 8) + sizeField + body;
}

std::string messageBody(const std::string& type)
{
    // The text ends with a line feed, so a caller can append a further field directly, as
    // messageOfSize does with "pad=".
    return "\nip=127.0.0.1\nunitname=VCA-SIM\ndatetime=Tue Dec 22 17:00:00 2026\ndts=1766422800"
           "\ntype="
        + type + "\ninfo=rule fired\nid=0\nrulesname=Door\nrulesdts=1766422800\n";
}

std::string packetKey(const vca_host::RecordedPacket& packet)
{
    // Events are joined without a separator: md started and vca stopped in one packet give
    // "+md-vca". A packet without events gives an empty key.
    std::string key;
    for (const vca_host::RecordedEvent& event: packet.events)
        key += (event.active ? "+" : "-") + event.description;
    return key;
}

pid_t currentThreadId()
{
    // /proc lists threads by this kernel id, which std::thread::id does not offer.
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool waitUntilAsleep(pid_t tid, std::chrono::milliseconds timeout)
{
    // Once the thread has ended this file can't be read; the text stays empty and the wait runs to
    // its timeout.
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    return vca_test::waitFor(
        [&]
        {
            std::ifstream stat(path);
            std::stringstream text;
            text << stat.rdbuf();
            const std::string line = text.str();
            const auto end = line.rfind(')'); //< The name before it may hold anything.
            // The state letter stands two characters after the last parenthesis: in "12 (a) b) S
            // 1" that is the S. Any interruptible sleep counts, not just the wait the caller has
            // in mind.
            return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
        },
        timeout);
}

void HandlerGate::close(const std::string& key, std::optional<std::thread::id> thread)
{
    std::lock_guard lock(m_mutex);
    // Closing a key again replaces its thread restriction; an empty one holds every thread.
    m_closed[key] = thread;
}

void HandlerGate::open(const std::string& key)
{
    {
        std::lock_guard lock(m_mutex);
        m_closed.erase(key);
    }
    // Held handlers and waitForHeld callers share this condition variable, so all are woken and
    // each checks its own condition.
    m_changed.notify_all();
}

void HandlerGate::openAll()
{
    {
        std::lock_guard lock(m_mutex);
        // The counts in m_held stay, so after a reopening the next hold of the same key is number
        // 2, not 1.
        m_closed.clear();
    }
    m_changed.notify_all();
}

bool HandlerGate::waitForHeld(const std::string& key, int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout,
        [&]
        {
            const auto held = m_held.find(key);
            return held != m_held.end() && held->second >= count;
        });
}

void HandlerGate::pass(const vca_host::RecordedPacket& packet)
{
    const std::string key = packetKey(packet);
    std::unique_lock lock(m_mutex);
    const auto isClosed = [&]
    {
        const auto closed = m_closed.find(key);
        return closed != m_closed.end() && (!closed->second || *closed->second == packet.thread);
    };
    if (!isClosed())
        return;
    // Counted before the wait starts, so that waitForHeld can report a handler that is still
    // blocked. Packets that pass an open gate are not counted.
    ++m_held[key];
    m_changed.notify_all();
    // The wait releases the mutex, without which `open` could never get in to remove the key.
    m_changed.wait(lock, [&] { return !isClosed(); });
}

ManagerTest::ManagerTest() = default;

ManagerTest::~ManagerTest()
{
    // Managers and plugin run code from the library, so they go before it is unloaded; the camera
    // goes last, so it is still there while managers shut down.
    m_managers.clear();
    m_plugin.reset();
    m_library.reset();
    m_camera.reset();
}

void ManagerTest::TearDown()
{
    if (!HasFailure())
        return;
    std::cerr << "--- the plugin's log, " << m_log.path() << "\n" << m_log.text() << "---\n";
}

void ManagerTest::startCamera(std::vector<vca_sim::Rule> rules)
{
    m_camera = makeCamera(std::move(rules));
    ASSERT_NE(m_camera, nullptr);
}

std::unique_ptr<vca_sim::SimulatedCamera> ManagerTest::makeCamera(std::vector<vca_sim::Rule> rules)
{
    vca_sim::CameraConfig config;
    config.auth = vca_sim::AuthScheme::digest;
    config.user = "operator";
    config.password = "s3cret!";
    config.rules = std::move(rules);
    auto camera = std::make_unique<vca_sim::SimulatedCamera>(config);
    std::string error;
    const bool started = camera->start(&error);
    // A fatal assertion can't be used in a function that returns a value; the failure is recorded
    // here and the caller gets null.
    EXPECT_TRUE(started) << error;
    return started ? std::move(camera) : nullptr;
}

void ManagerTest::loadPlugin(const std::string& workingDirectory)
{
    ASSERT_TRUE(m_log.isOpen()) << m_log.error();
    std::string error;
    m_library = vca_host::PluginLibrary::load(vca_host::defaultPluginPath(), &error);
    ASSERT_TRUE(m_library) << error;
    // The current directory belongs to the whole process, so it changes only around createPlugin
    // and is put back before the assertion that could leave this method.
    const auto previous = std::filesystem::current_path();
    if (!workingDirectory.empty())
        std::filesystem::current_path(workingDirectory);
    const auto object = vca_host::adopt(m_library->createPlugin());
    if (!workingDirectory.empty())
        std::filesystem::current_path(previous);
    ASSERT_NE(object, nullptr);
    m_plugin =
        vca_host::queryInterface<vek::sdk::metadata::Plugin>(object.get(), vek::sdk::metadata::IID_Plugin);
    ASSERT_NE(m_plugin, nullptr);
}

ManagerPtr ManagerTest::obtainManager()
{
    return obtainManager(*m_camera);
}

ManagerPtr ManagerTest::obtainManager(const vca_sim::SimulatedCamera& camera)
{
    return obtainManager("http://" + camera.httpHostPort() + "/");
}

ManagerPtr ManagerTest::obtainManager(const std::string& cameraUrl)
{
    vek::sdk::CameraInfo info;
    vek::sdk::CameraInfo::setText(info.vendor, "CAP Systems");
    vek::sdk::CameraInfo::setText(info.url, cameraUrl.c_str());
    vek::sdk::CameraInfo::setText(info.login, "operator");
    vek::sdk::CameraInfo::setText(info.password, "s3cret!");
    vek::sdk::Error error = vek::sdk::Error::unknownError;
    ManagerPtr manager = vca_host::adopt(m_plugin->obtainCameraManager(info, &error));
    EXPECT_NE(manager, nullptr);
    return manager;
}

vek::sdk::Error ManagerTest::start(vek::sdk::metadata::CameraManager* manager,
    const std::vector<std::string>& typeIds, vek::sdk::metadata::MetadataHandler* handler)
{
    std::vector<vekpl::VEK_GUID> guids;
    guids.reserve(typeIds.size());
    for (const std::string& id: typeIds)
    {
        const auto guid = vca_host::guidFromText(id);
        EXPECT_TRUE(guid) << "not an identifier: " << id;
        // A bad identifier fails the test but still takes its place as a zero GUID, so the list
        // keeps its length and order.
        guids.push_back(guid.value_or(vekpl::VEK_GUID{}));
    }
    return manager->startFetchingMetadata(
        handler ? handler : &m_handler, guids.data(), static_cast<int>(guids.size()));
}

void ManagerTest::waitConnected(int acceptedCount)
{
    // Both counts run from the beginning: for a second connection pass 2, and don't clear the log
    // in between, or the first line is missing from the count.
    ASSERT_TRUE(m_camera->waitForAccepted(acceptedCount, kWait));
    ASSERT_TRUE(waitForMatching("^.*Connection to VCA camera notification server established$",
        static_cast<std::size_t>(acceptedCount), kWait));
}

std::size_t ManagerTest::countMatching(const std::string& pattern) const
{
    const std::regex regex(pattern);
    const std::vector<std::string> lines = m_log.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
        [&regex](const std::string& line) { return std::regex_search(line, regex); }));
}

bool ManagerTest::waitForMatching(
    const std::string& pattern, std::size_t count, std::chrono::milliseconds timeout) const
{
    // Lines logged before the call count as well, so a caller that wants new ones clears the log
    // first or asks for more than the present count.
    return vca_test::waitFor([&] { return countMatching(pattern) >= count; }, timeout, 5ms);
}

std::vector<std::string> ManagerTest::packetSummary() const
{
    std::vector<std::string> summary;
    for (const vca_host::RecordedPacket& packet: m_handler.packets())
    {
        // Gives one entry per event, where packetKey gives one per packet.
        for (const vca_host::RecordedEvent& event: packet.events)
            summary.push_back((event.active ? "+" : "-") + event.description);
    }
    return summary;
}

} // namespace manager_test
