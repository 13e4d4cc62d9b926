#include "manager_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

namespace manager_test {

vekpl::VEK_GUID guidFromText(const std::string& text)
{
    vekpl::VEK_GUID guid{};
    std::string hex;
    for (const char c: text)
    {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex.push_back(c);
    }
    EXPECT_EQ(hex.size(), 32U) << "not a UUID: " << text;
    for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
        guid.bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return guid;
}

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
    std::string sizeField = sizeText.empty() ? std::to_string(28 + body.size()) : sizeText;
    sizeField.resize(20, '\0');
    return std::string("DOOFTEN\0", 8) + sizeField + body;
}

std::string messageBody(const std::string& type)
{
    return "\nip=127.0.0.1\nunitname=VCA-SIM\ndatetime=Tue Dec 22 17:00:00 2026\ndts=1766422800"
           "\ntype="
        + type + "\ninfo=rule fired\nid=0\nrulesname=Door\nrulesdts=1766422800\n";
}

ManagerTest::ManagerTest() = default;

ManagerTest::~ManagerTest()
{
    m_managers.clear();
    if (m_plugin)
        m_plugin->releaseRef();
    m_library.reset();
    m_camera.reset();
}

void ManagerTest::TearDown()
{
    if (!HasFailure())
        return;
    std::string text;
    for (const std::string& line: m_log.lines())
        text += line + "\n";
    std::cerr << "--- captured log\n" << text << "---\n";
}

std::string developmentPluginPath()
{
    const std::filesystem::path deployed = vca_host::defaultPluginPath();
    return (deployed.parent_path().parent_path() / "dev" / deployed.filename()).string();
}

void ManagerTest::startCamera(std::vector<vca_sim::Rule> rules)
{
    vca_sim::CameraConfig config;
    config.auth = vca_sim::AuthScheme::digest;
    config.user = "operator";
    config.password = "s3cret!";
    config.rules = std::move(rules);
    m_camera = std::make_unique<vca_sim::SimulatedCamera>(config);
    std::string error;
    ASSERT_TRUE(m_camera->start(&error)) << error;
}

void ManagerTest::loadPlugin(const std::string& workingDirectory)
{
    std::string error;
    m_library = vca_host::PluginLibrary::load(developmentPluginPath(), &error);
    ASSERT_TRUE(m_library) << error;
    const auto previous = std::filesystem::current_path();
    if (!workingDirectory.empty())
        std::filesystem::current_path(workingDirectory);
    vekpl::PluginInterface* object = m_library->createPlugin();
    if (!workingDirectory.empty())
        std::filesystem::current_path(previous);
    ASSERT_NE(object, nullptr);
    m_plugin =
        static_cast<vek::sdk::metadata::Plugin*>(object->queryInterface(vek::sdk::metadata::IID_Plugin));
    object->releaseRef();
    ASSERT_NE(m_plugin, nullptr);
}

ManagerPtr ManagerTest::obtainManager(const std::string& cameraUrl)
{
    vek::sdk::CameraInfo info;
    vek::sdk::CameraInfo::setText(info.vendor, "CAP Systems");
    const std::string url = cameraUrl.empty() ? "http://" + m_camera->httpHostPort() + "/" : cameraUrl;
    vek::sdk::CameraInfo::setText(info.url, url.c_str());
    vek::sdk::CameraInfo::setText(info.login, "operator");
    vek::sdk::CameraInfo::setText(info.password, "s3cret!");
    vek::sdk::Error error = vek::sdk::Error::unknownError;
    ManagerPtr manager(m_plugin->obtainCameraManager(info, &error));
    EXPECT_NE(manager, nullptr);
    return manager;
}

vek::sdk::Error ManagerTest::start(vek::sdk::metadata::CameraManager* manager,
    const std::vector<std::string>& typeIds, vek::sdk::metadata::MetadataHandler* handler)
{
    std::vector<vekpl::VEK_GUID> guids;
    for (const std::string& id: typeIds)
        guids.push_back(guidFromText(id));
    return manager->startFetchingMetadata(
        handler ? handler : &m_handler, guids.data(), static_cast<int>(guids.size()));
}

void ManagerTest::waitConnected(int acceptedCount)
{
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countMatching(pattern) < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> ManagerTest::packetSummary() const
{
    std::vector<std::string> summary;
    for (const vca_host::RecordedPacket& packet: m_handler.packets())
    {
        for (const vca_host::RecordedEvent& event: packet.events)
            summary.push_back((event.active ? "+" : "-") + event.description);
    }
    return summary;
}

} // namespace manager_test
