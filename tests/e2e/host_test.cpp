// vca-host run as a process, as integrators and scripts run it, against the simulated camera
// program on loopback: its JSON lines, exit statuses, signals, secrecy of the password, the
// --check diagnosis and runs of several cameras from a cameras file.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <vca_test/host_process.h>

namespace host_test {
namespace {

using namespace std::chrono_literals;

// Generous bounds of awaited conditions; a passing run never comes near them.
constexpr auto kWait = 30s;
// Bounds what is left of a run up to its exit, its own --seconds and its stop included, so it is
// longer than kWait. A time-out shows as an empty status, which compares unequal to an expected
// number and so fails the check.
constexpr auto kExitWait = 60s;

// Kept in lower case because the events' eventTypeId and the device manifest's text are compared
// with it as they stand. The driver manifest's identifier is converted to lower case before the
// comparison.
constexpr const char* kMotionId = "d16b2cfb-4dca-4081-acb9-f4b454c6873f"; //< "md" in the driver manifest

// Chooses what startCamera sets up. That method tests for `unreachable` and `motionRule` and
// nothing else, so `none` passed to it would start a camera with both rules disabled. A test with
// cases that need no camera has to skip the call itself, as the exit status test does.
enum class CameraKind
{
    none, //< The case needs no camera.
    motionRule, //< One enabled "md" rule and one disabled rule.
    noEnabledRule, //< Both rules disabled.
    unreachable, //< A loopback port nobody listens on.
};

// Can be moved but not copied, because it owns the process handle. A test keeps it in scope for as
// long as vca-host needs the camera.
struct Camera
{
    // Null also after a failed start, but then `url` is empty and a failure is recorded. A test
    // that accepts unreachable cameras therefore checks `url`, the others check `process`.
    std::unique_ptr<ChildProcess> process; //< Null for an unreachable camera.
    std::string url;
};

// Meant to be streamed into an assertion. GoogleTest evaluates the streamed part when the
// assertion fails, so the output is the one at the moment of the failure and a passing check costs
// nothing.
std::string describe(const char* what, const ChildProcess& process)
{
    return std::string("\n--- ") + what + " stdout:\n" + process.stdoutText() + "--- " + what + " stderr:\n"
        + process.stderrText();
}

// A file that is missing or cannot be opened reads as an empty text, with no error. waitForFile
// depends on this: it may start polling a log before vca-host has created it.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Counts matches that do not overlap, because the search resumes behind the last match: "aa" is
// found twice in "aaaa". `part` must not be empty: an empty text is found again at the same place,
// and the loop would not end.
std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Waits until the file's content satisfies `condition`; false on time-out.
bool waitForFile(const std::string& path, const std::function<bool(const std::string&)>& condition,
    std::chrono::milliseconds timeout)
{
    // Taken from the steady clock, so that a change of the system time neither shortens nor
    // stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Tested before the deadline, so even a zero time-out gives one look at the file. The
        // condition gets the whole content anew on each round, not what was added since the last
        // one, so a count it makes is a total.
        if (condition(readFile(path)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// Waits until the camera program has taken `count` notification connections: an event fired
// before it has taken one is sent to nobody.
bool waitForConnections(const ChildProcess& camera, std::size_t count)
{
    // The number is compared with a total over the camera's output, not with what arrives after
    // the call. A test that goes on with the same camera has to raise `count` accordingly.
    return camera.waitForStdout([count](const std::string& text)
        { return countOf(text, "notification connection from") >= count; },
        kWait);
}

// A password nobody would write by chance, so that any appearance of it is a leak.
std::string distinctivePassword()
{
    // Letters and digits alone, without the look-alikes I, O, l, 0 and 1. None of them needs
    // escaping in JSON, in a shell word or in a URL, so the password has the same bytes wherever
    // it could turn up and a plain text search finds it.
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device device;
    // Both bounds are inclusive. The array holds 57 characters and the terminating zero, so sizeof
    // is 58 and the last index to pick is 56. With sizeof - 1 the zero byte could become part of
    // the password.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string password = "Pw";
    // With the two leading letters this makes 24 characters.
    for (int i = 0; i < 22; ++i)
        password += kAlphabet[pick(device)];
    return password;
}

// What a run of vca-host left behind once it was over, filled by runHost.
struct HostRun
{
    // Empty when vca-host could not be started or had not exited within kExitWait. An empty value
    // differs from each number it is compared with, so such a run fails its status check without a
    // separate test.
    std::optional<int> status;
    std::string out;
    std::string err;

    std::string describe() const { return "\n--- vca-host stdout:\n" + out + "--- vca-host stderr:\n" + err; }
};

// Shared ground of the tests. GoogleTest builds a new fixture for each test, so the directory, the
// password, the unused port and the file counter are not shared between tests, and files of the
// same name do not meet.
class HostTest: public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the body can write into dir()
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()) << m_dir.errorString().toStdString(); }

    std::string dir() const { return m_dir.path().toStdString(); }
    std::string program(const char* name) const { return buildDirectory() + "/bin/" + name; }
    // The same password that startCameraWithRules puts into the camera's configuration, so a run
    // with this environment and the user admin can log in. A test that wants a refused login
    // changes the entry in its own copy.
    EnvironmentChanges passwordEnvironment() const { return {{"VCA_PASSWORD", m_password}}; }

    // Starts the camera program on a configuration file written here; null with a failure
    // recorded when it does not come up.
    Camera startCamera(CameraKind kind, const std::vector<std::string>& extraArgs = {})
    {
        Camera camera;
        if (kind == CameraKind::unreachable)
        {
            // Built on the fixture's one unused port: two unreachable cameras in one test would
            // have the same URL.
            camera.url = "http://127.0.0.1:" + std::to_string(m_unusedPort.port());
            // Not an ASSERT, because GoogleTest's fatal assertions return without a value and so
            // do not compile in a function that returns one. The failure is recorded and the test
            // goes on.
            EXPECT_NE(m_unusedPort.port(), 0) << "no loopback port could be bound";
            return camera;
        }
        // Decides about rule 1 alone, since rule 2 is disabled for both kinds. `motionRule` thus
        // has exactly one rule that can fire, and `noEnabledRule` has two rules of which none is
        // enabled, the number that the --check test expects in its message.
        const bool motionEnabled = kind == CameraKind::motionRule;
        return startCameraWithRules(
            QJsonArray{
                QJsonObject{{"number", 1}, {"name", "Motion Hall"}, {"description", "Hall"},
                    {"eventType", "md"}, {"enabled", motionEnabled}, {"tcpNotification", false}},
                QJsonObject{{"number", 2}, {"name", "Gate Line"}, {"description", "Gate"},
                    {"eventType", "vca"}, {"enabled", false}, {"tcpNotification", false}},
            },
            extraArgs);
    }

    // The camera program with these rules (the simulator's form), Digest login as admin.
    Camera startCameraWithRules(const QJsonArray& rules, const std::vector<std::string>& extraArgs = {})
    {
        // Stays without a process and without a URL on the failure paths below. Callers stop on
        // `ASSERT_TRUE(camera.process)`.
        Camera camera;
        const QJsonObject config{
            {"auth", "digest"},
            {"user", "admin"},
            {"password", QString::fromStdString(m_password)},
            {"rules", rules},
        };
        // Numbered, because a test may start several cameras: camera1.json, camera2.json and so
        // on. With one name the second start would overwrite the first camera's configuration.
        const std::string configPath = dir() + "/camera" + std::to_string(++m_cameraCount) + ".json";
        // The stream is a temporary that closes at the end of this statement, which writes the
        // file out before the camera program is started on it.
        std::ofstream(configPath) << QJsonDocument(config).toJson().toStdString();

        std::vector<std::string> args{"--config", configPath};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::string error;
        // The empty environment argument asks for no changes: the camera gets its password through
        // the configuration file.
        camera.process = ChildProcess::start(program("vca-camera-sim"), args, {}, &error);
        if (!camera.process)
        {
            ADD_FAILURE() << error;
            return camera;
        }
        // std::regex trips a false maybe-uninitialized warning of g++ 12 under the sanitizers.
        const QRegularExpression portLine(R"(HTTP port:\s+(\d+))");
        // Gives the digits, or an empty text while the line is not there. The same function thus
        // serves as the condition of the wait and afterwards as the source of the port.
        const auto portIn = [&](const std::string& text)
        { return portLine.match(QString::fromStdString(text)).captured(1).toStdString(); };
        // The program reports its port in its output, so a camera's address is not known before
        // this line has arrived. Starting vca-host earlier is not possible.
        const bool started = camera.process->waitForStdout(
            [&](const std::string& text) { return !portIn(text).empty(); }, kWait);
        if (!started)
        {
            ADD_FAILURE() << "the camera reported no HTTP port" << describe("camera", *camera.process);
            // Last, because describe() above still needs the process. The null pointer tells the
            // caller that there is no usable camera.
            camera.process.reset();
            return camera;
        }
        camera.url = "http://127.0.0.1:" + portIn(camera.process->stdoutText());
        return camera;
    }

    // Returns at once with the process running, for tests that fire events or send signals. Null
    // with a failure recorded when it could not be started. `stdoutTerminal` is for the test of
    // the table that vca-host draws on a terminal.
    std::unique_ptr<ChildProcess> startHost(const std::vector<std::string>& args,
        const EnvironmentChanges& environment, bool stdoutTerminal = false)
    {
        // In the test's directory, where a run without --log leaves its log file.
        std::vector<std::string> inDirectory{
            "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir(), program("vca-host")};
        // In the shell's script "sh" is $0 and the directory is $1. After the shift "$@" is the
        // program with these arguments, passed on word by word, so spaces and special characters
        // in them are not interpreted. `exec` puts vca-host in the shell's place: signals and the
        // exit status then belong to vca-host and not to a shell around it.
        inDirectory.insert(inDirectory.end(), args.begin(), args.end());
        std::string error;
        auto host = ChildProcess::start("/bin/sh", inDirectory, environment, &error, stdoutTerminal);
        EXPECT_TRUE(host) << error;
        return host;
    }

    // A password file as the cameras file names it: the password on its first line, mode 0600.
    std::string writePasswordFile(const std::string& name, const std::string& password) const
    {
        // The mode is set explicitly because the umask would otherwise decide it. vca-host warns
        // about a password file that its group or others can read, and a case that expects no
        // warning would then depend on the machine.
        const std::string path = dir() + "/" + name;
        std::ofstream(path) << password << "\n";
        ::chmod(path.c_str(), 0600);
        return path;
    }

    // The name is fixed, so a second call in a test replaces the first file. Since the file lies
    // in dir(), an entry can name a password file from writePasswordFile by its bare name.
    std::string writeCamerasFile(const QJsonArray& cameras) const
    {
        const std::string path = dir() + "/cameras.json";
        std::ofstream(path) << QJsonDocument(cameras).toJson().toStdString();
        return path;
    }

    // For runs that end by themselves, through an error or --seconds: nothing here sends a signal.
    // The output is read after the exit, when no more can be added.
    HostRun runHost(const std::vector<std::string>& args, const EnvironmentChanges& environment)
    {
        HostRun run;
        auto host = startHost(args, environment);
        if (!host)
            return run;
        run.status = host->waitForExit(kExitWait);
        run.out = host->stdoutText();
        run.err = host->stderrText();
        return run;
    }

    // Removes the directory with its contents when the fixture is destroyed. By then the test body
    // has returned and its local process handles are gone.
    QTemporaryDir m_dir;
    // One value for the whole test. The cameras that startCamera configures and the environment
    // for vca-host both take it from here.
    std::string m_password = distinctivePassword();
    // Its port number is 0 when none could be bound. It is a member so that the port is held for
    // the whole test and not just while a URL is built.
    UnusedPort m_unusedPort;
    // Raised before use, so the first configuration file has the number 1.
    int m_cameraCount = 0;
};

// Appends to `*error` and does not clear it, so it must be empty before the call. A bad line, a
// blank one included, is reported and left out, and the rest is still parsed. Tests that look at
// finished output require an empty error. Those that poll running output ignore it, because the
// last line may have arrived in part.
std::vector<QJsonObject> jsonLines(const std::string& text, std::string* error)
{
    std::vector<QJsonObject> objects;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
        {
            *error += "not a JSON object: " + line + "\n";
            continue;
        }
        objects.push_back(document.object());
    }
    return objects;
}

// Empty when the member is missing or no text, which matches none of the expected kinds.
std::string kindOf(const QJsonObject& object)
{
    return object.value("kind").toString().toStdString();
}

// Applied to arguments and to expected phrases alike: "{dir}/fifo" with the directory /tmp/a
// becomes "/tmp/a/fifo". The search goes on behind the inserted text, so a value that contains its
// own placeholder does not loop. For a case without a camera `url` is empty and "{url}" simply
// vanishes.
std::string expand(std::string text, const std::string& url, const std::string& dir)
{
    const std::pair<std::string, std::string> replacements[] = {
        {"{url}", url}, {"{dir}", dir}, {"{build}", buildDirectory()}};
    for (const auto& [from, to]: replacements)
    {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// A member that is missing or has another type gives an empty text, so a comparison with a real
// value fails instead of the test crashing.
std::string textOf(const QJsonObject& object, const char* key)
{
    return object.value(key).toString().toStdString();
}

std::string compactText(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The output is checked by position: plugin, device manifest and start come first, stop comes
// last, and what lies between has to be the events of one firing.
TEST_F(HostTest, JsonRunReportsMotionStartedAndStoppedBetweenStartAndStop)
{
    // With --interactive the camera takes rule numbers on its standard input, so the test decides
    // when motion happens.
    Camera camera = startCamera(CameraKind::motionRule, {"--interactive"});
    ASSERT_TRUE(camera.process);
    // No signal ends this run, so the 10 seconds have to cover the connection, the firing and the
    // stopped packet that is due 3000 ms after the started one.
    auto host = startHost(
        {"--url", camera.url, "--user", "admin", "--json", "--seconds", "10", "--log", dir() + "/plugin.log"},
        passwordEnvironment());
    ASSERT_TRUE(host);

    // The camera sends a rule's event only to the connections open at that moment.
    ASSERT_TRUE(waitForConnections(*camera.process, 1))
        << describe("camera", *camera.process) << describe("vca-host", *host);
    // The rule's number, not its position: rule 1 is the enabled "md" rule.
    ASSERT_TRUE(camera.process->writeStdin("1\n"));
    // A search in the raw text, which works because vca-host prints compact JSON without spaces.
    // Waiting here, before the exit, tells a missing event apart from a run that does not end.
    ASSERT_TRUE(host->waitForStdoutText("\"active\":false", kWait))
        << "no stopped event" << describe("vca-host", *host) << "--- plugin log:\n"
        << readFile(dir() + "/plugin.log");

    const std::optional<int> status = host->waitForExit(kExitWait);
    ASSERT_EQ(status, 0) << describe("vca-host", *host);
    // The log names the cameras: nothing for others, whatever the umask allows.
    struct stat logStatus = {};
    ASSERT_EQ(::stat((dir() + "/plugin.log").c_str(), &logStatus), 0);
    // The mask covers writing by the group and everything for others. Reading by the group is
    // allowed: 0640 gives 0, while 0644 leaves 0004 and fails.
    EXPECT_EQ(logStatus.st_mode & 0027, 0u) << "mode " << std::oct << (logStatus.st_mode & 0777);
    std::string error;
    const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
    ASSERT_EQ(error, "") << describe("vca-host", *host);
    // Plugin, device manifest, start, at least one event and stop make five. The fixed indexes 0
    // to 2 and the loop over the events below need this to hold, so it is fatal.
    ASSERT_GE(lines.size(), 5U) << describe("vca-host", *host);

    EXPECT_EQ(kindOf(lines[0]), "plugin");
    EXPECT_FALSE(lines[0].value("name").toString().isEmpty());
    // The plugin file's version, and the driver manifest as an object of the line.
    EXPECT_TRUE(
        QRegularExpression(R"(^\d+\.\d+\.\d+)").match(lines[0].value("version").toString()).hasMatch())
        << compactText(lines[0]);
    // Qt gives an empty object or array for a missing member, so this chain ends in an empty array
    // whichever level is absent. It has to be checked before `types[0]` is read.
    const QJsonArray types = lines[0].value("driverManifest").toObject().value("outputEventTypes").toArray();
    ASSERT_FALSE(types.isEmpty()) << "driver manifest: " << compactText(lines[0]);
    EXPECT_EQ(types[0].toObject().value("eventTypeId").toString().toLower().toStdString(), kMotionId);
    EXPECT_FALSE(lines[0].contains("warning")) << compactText(lines[0]);

    EXPECT_EQ(kindOf(lines[1]), "deviceManifest");
    EXPECT_TRUE(lines[1].value("text").toString().contains(kMotionId))
        << "device manifest: " << lines[1].value("text").toString().toStdString();
    // The member tells why the manifest has its content. Another test expects "unknown" here when
    // the camera refuses the login.
    EXPECT_EQ(textOf(lines[1], "rules"), "enabledRule");
    EXPECT_FALSE(lines[1].value("manifest").toObject().value("supportedEventTypes").toArray().isEmpty());
    EXPECT_EQ(kindOf(lines[2]), "start");
    // The default of -1 matters, here and in the later checks for 0: toInt() without one gives 0
    // for a missing member, and the check would pass on a line that has no "error" at all.
    EXPECT_EQ(lines[2].value("error").toInt(-1), 0);
    EXPECT_EQ(kindOf(lines.back()), "stop");
    EXPECT_EQ(lines.back().value("error").toInt(-1), 0);

    // One firing of the rule: motion starts, then stops, and nothing else.
    std::vector<bool> activeFlags;
    // Starts behind the three fixed lines and leaves out the last one, the stop. The condition
    // adds 1 to `i` instead of subtracting from the unsigned size, which would wrap around for an
    // empty vector.
    for (std::size_t i = 3; i + 1 < lines.size(); ++i)
    {
        const QJsonObject& event = lines[i];
        const std::string text = QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString();
        // Fatal, since the checks below make sense for an event alone. The index in the message
        // shows where the order was broken.
        ASSERT_EQ(kindOf(event), "event") << "line " << i << ": " << text;
        EXPECT_EQ(event.value("eventTypeId").toString().toStdString(), kMotionId) << text;
        EXPECT_EQ(event.value("caption").toString().toStdString(), "motion detected") << text;
        EXPECT_EQ(event.value("description").toString().toStdString(), "md") << text;
        EXPECT_EQ(event.value("confidence").toDouble(), 1.0) << text;
        // Exact comparison is sound here, as -1 and 1 have exact double values. A missing member
        // would read as 0 and fail both this check and the one for the confidence.
        EXPECT_EQ(event.value("durationUs").toDouble(), -1.0) << text;
        EXPECT_GT(event.value("timestampUs").toDouble(), 0.0) << text;
        EXPECT_GT(event.value("receivedUs").toDouble(), 0.0) << text;
        // Needed before toBool(), which gives false for a missing member and would make such a
        // line look like a stopped event.
        ASSERT_TRUE(event.value("active").isBool()) << text;
        activeFlags.push_back(event.value("active").toBool());
    }
    // One comparison covers number and order: a second start, a missing stop or a stop before its
    // start all give another vector.
    EXPECT_EQ(activeFlags, (std::vector<bool>{true, false})) << describe("vca-host", *host);
}

// One table of command lines with the status and the words that each has to produce. The cases
// share the files made first and at most two cameras.
TEST_F(HostTest, ExitStatusAndMessageSayWhatWentWrong)
{
    // Differs from m_password, which is in the environment of the runs. Finding this value in the
    // output therefore means that it came from the command line or from the password file that
    // others can read.
    const std::string secretArgument = distinctivePassword();
    std::ofstream(dir() + "/not-a-plugin.so") << "not a shared library\n";
    ASSERT_EQ(::mkfifo((dir() + "/fifo").c_str(), 0600), 0);
    // With the newline 5001 bytes, above the limit of 4 KiB, which is 4096.
    std::ofstream(dir() + "/large-password") << std::string(5000, 'x') << "\n";
    const std::string privatePassword = writePasswordFile("private-password", m_password);
    ASSERT_EQ(::symlink(privatePassword.c_str(), (dir() + "/password-link").c_str()), 0);
    std::ofstream(dir() + "/open-password") << secretArgument << "\n";
    // Set explicitly, because under a strict umask such as 077 the file would be created with 0600
    // and the warning that names mode 0644 would not appear.
    ASSERT_EQ(::chmod((dir() + "/open-password").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((dir() + "/open-password").c_str(), (dir() + "/open-link").c_str()), 0);

    // One command line and what is expected of it.
    struct Case
    {
        const char* name;
        // `motionRule` and `noEnabledRule` select one of the two shared cameras. With another
        // value the case runs without a camera and "{url}" is empty.
        CameraKind camera;
        std::vector<std::string> args; //< {url}, {dir} and {build} are replaced.
        int status;
        bool onStderr; //< Where the phrases are looked for.
        std::vector<std::string> phrases;
        // Taken literally: unlike the arguments and phrases they do not pass through expand(), so
        // a placeholder in them would be searched for as it is written.
        std::vector<std::string> absent; //< Looked for on both streams.
    };
    // The statuses in use: 0 when the request was carried out, 1 when a camera is not served or
    // does not start, 2 when the arguments or the files they name cannot be used, 3 when the
    // plugin cannot be loaded. Showing a manifest counts as carried out even when the camera's
    // rules could not be read, as long as the output says so.
    const Case cases[] = {
        {"help", CameraKind::none, {"--help"}, 0, false,
            {"Usage: vca-host", "--opt=VALUE", "below 6 the log holds"}, {}},
        {"manifest alone", CameraKind::none, {"--manifest"}, 0, false, {"Plugin loaded", "VCA driver"}, {}},
        // The device manifest comes from the camera; nothing is started.
        {"manifest of a camera", CameraKind::motionRule, {"--manifest", "--url", "{url}", "--user", "admin"},
            0, false, {"Device manifest", kMotionId}, {"Start:"}},
        {"manifest in JSON", CameraKind::none, {"--manifest", "--json"}, 0, false,
            {"\"kind\":\"plugin\"", "\"version\":\"", "\"driverManifest\":{\"driverId\""}, {"warning"}},
        {"manifest of a camera without an enabled rule", CameraKind::noEnabledRule,
            {"--manifest", "--url", "{url}", "--user", "admin"}, 0, false,
            {"Device manifest: (empty: no enabled rule)"}, {"unknown"}},
        // Not a camera without rules: one whose rules could not be read at all.
        {"manifest of a camera that cannot be reached", CameraKind::none,
            {"--manifest", "--url", "http://127.0.0.1:1"}, 0, false,
            {"Device manifest: (empty: the rules are unknown (the CGI could not be read)"},
            {"no enabled rule"}},
        {"manifest of a camera that refuses the login", CameraKind::motionRule,
            {"--manifest", "--json", "--url", "{url}", "--user", "intruder"}, 0, false,
            {"\"rules\":\"unknown\"", "\"rulesUnreadable\":true"}, {}},
        {"vendor not served", CameraKind::motionRule,
            {"--url", "{url}", "--vendor", "Acme", "--seconds", "1"}, 1, true,
            {"does not serve this camera", "\"Acme\""}, {"Start:"}},
        // The start fails, and the message points to the log that names the failing step.
        {"start fails: no enabled rule", CameraKind::noEnabledRule,
            {"--url", "{url}", "--user", "admin", "--seconds", "1", "--log", "{dir}/plugin.log"}, 1, true,
            {"start failed", "{dir}/plugin.log", "names the failing step"}, {"leaves out of the log"}},
        // Below the plugin's level the log holds none of its lines: no step is promised there.
        {"start fails: the log level leaves the plugin's lines out", CameraKind::noEnabledRule,
            {"--url", "{url}", "--user", "admin", "--seconds", "1", "--log", "{dir}/plugin.log",
                "--log-level", "3"},
            1, true,
            {"start failed",
                "the plugin writes its lines at level 6, which --log-level 3 leaves out of the log",
                "run with --log-level 6"},
            {"names the failing step"}},
        // The host's error code is explained where it is shown, and a failed start says why.
        {"start fails: the error explained", CameraKind::noEnabledRule,
            {"--url", "{url}", "--user", "admin", "--seconds", "1"}, 1, false,
            {"Start: failed with error 4 (networkError: the plugin could not configure the camera)"}, {}},
        {"start fails: JSON", CameraKind::noEnabledRule,
            {"--json", "--url", "{url}", "--user", "admin", "--seconds", "1"}, 1, false,
            {"\"kind\":\"start\"", "\"reason\":\"", "No enabled rules"}, {}},
        // Without --log the plugin's lines go to a file of the run, named at its end.
        {"the plugin's log in a file of the run", CameraKind::motionRule,
            {"--url", "{url}", "--user", "admin", "--seconds", "0"}, 0, false,
            {"The plugin's log of this run is in ./vca-host-"}, {"manager.cpp", "TRACE"}},
        {"the plugin's log in a file of the run, below the plugin's level", CameraKind::motionRule,
            {"--url", "{url}", "--user", "admin", "--seconds", "0", "--log-level", "5"}, 0, false,
            {"The plugin's log of this run is in ./vca-host-",
                "(without the plugin's lines, which are at level 6)"},
            {}},
        {"unknown option", CameraKind::none, {"--url", "http://127.0.0.1", "--frobnicate"}, 2, true,
            {"unknown option --frobnicate", "(see vca-host --help)"}, {}},
        // Other users can read a command line: the value must be refused and not repeated.
        {"password as option value", CameraKind::none,
            {"--url", "http://127.0.0.1", "--password", secretArgument}, 2, true,
            {"not taken on the command line", "(see vca-host --help)"}, {secretArgument}},
        {"password in --password=", CameraKind::none,
            {"--url", "http://127.0.0.1", "--password=" + secretArgument}, 2, true,
            {"not taken on the command line"}, {secretArgument}},
        {"seconds not a number", CameraKind::none, {"--url", "http://127.0.0.1", "--seconds", "x"}, 2, true,
            {"--seconds needs a whole number", "(see vca-host --help)"}, {}},
        {"negative seconds", CameraKind::none, {"--url", "http://127.0.0.1", "--seconds", "-1"}, 2, true,
            {"--seconds needs a whole number"}, {}},
        {"no url", CameraKind::none, {"--seconds", "1"}, 2, true,
            {"--url is needed", "(see vca-host --help)"}, {}},
        {"churn of no camera", CameraKind::none, {"--cameras", "{dir}/c.json", "--churn", "0"}, 2, true,
            {"--churn needs a part of the cameras above 0"}, {}},
        {"churn over all cameras", CameraKind::none, {"--cameras", "{dir}/c.json", "--churn", "1.5"}, 2, true,
            {"--churn needs a part"}, {}},
        {"churn period not a number", CameraKind::none, {"--cameras", "{dir}/c.json", "--churn", "0.1/x"}, 2,
            true, {"--churn needs a part"}, {}},
        {"churn without cameras", CameraKind::none, {"--url", "http://127.0.0.1", "--churn", "0.1"}, 2, true,
            {"--churn restarts cameras of a --cameras run"}, {}},
        {"option value missing", CameraKind::none, {"--url"}, 2, true, {"--url needs a value"}, {}},
        {"event type neither an identifier nor a name", CameraKind::none,
            {"--url", "http://127.0.0.1", "--events", "motion"}, 2, true,
            {"--events: \"motion\" is neither an event type identifier", "internal name", "(md, vca, fd)",
                "(see vca-host --help)"},
            {"Start:"}},
        // The manifest's internal names are taken as the event types they name.
        {"event type by internal name", CameraKind::motionRule,
            {"--json", "--url", "{url}", "--user", "admin", "--events", "md", "--seconds", "0"}, 0, false,
            {"\"kind\":\"start\"", "\"error\":0"}, {}},
        {"--opt=value", CameraKind::motionRule, {"--manifest", "--url={url}", "--user=admin"}, 0, false,
            {"Device manifest", kMotionId}, {}},
        {"a flag given a value", CameraKind::none, {"--manifest", "--json=yes"}, 2, true,
            {"--json takes no value (see vca-host --help)"}, {}},
        {"an argument that is no option", CameraKind::none, {"--manifest", "extra"}, 2, true,
            {"unexpected argument \"extra\""}, {}},
        {"password file missing", CameraKind::none,
            {"--url", "http://127.0.0.1:1", "--password-file", "{dir}/absent"}, 2, true,
            {"cannot read the password file {dir}/absent: No such file or directory"}, {}},
        // Refused at once, not read for ever (a device) or waited on (a FIFO without a writer).
        {"password file a FIFO", CameraKind::none,
            {"--url", "http://127.0.0.1:1", "--password-file", "{dir}/fifo"}, 2, true,
            {"the password file {dir}/fifo is a FIFO: give a regular file"}, {}},
        {"password file a device", CameraKind::none,
            {"--url", "http://127.0.0.1:1", "--password-file", "/dev/zero"}, 2, true,
            {"the password file /dev/zero is a character device"}, {}},
        {"password file a directory", CameraKind::none,
            {"--url", "http://127.0.0.1:1", "--password-file", "{dir}"}, 2, true, {"is a directory"}, {}},
        {"password file too large", CameraKind::none,
            {"--url", "http://127.0.0.1:1", "--password-file", "{dir}/large-password"}, 2, true,
            {"the password file {dir}/large-password is larger than 4 KiB"}, {}},
        // As ssh does with a private key: used, and warned about.
        {"password file others can read", CameraKind::motionRule,
            {"--manifest", "--url", "{url}", "--user", "admin", "--password-file", "{dir}/open-password"}, 0,
            true,
            {"warning: the password file {dir}/open-password can be read or changed by its group or by "
             "others "
             "(mode 0644): make it private with chmod 600 {dir}/open-password"},
            {secretArgument}},
        // A symbolic link is followed, and the file it leads to is checked.
        {"password file by a link to a private file", CameraKind::motionRule,
            {"--manifest", "--url", "{url}", "--user", "admin", "--password-file", "{dir}/password-link"}, 0,
            false, {"Device manifest"}, {"warning"}},
        {"password file by a link to an open file", CameraKind::motionRule,
            {"--manifest", "--url", "{url}", "--password-file", "{dir}/open-link"}, 0, true,
            {"warning: the password file {dir}/open-link can be read"}, {}},
        {"URL with an invalid port", CameraKind::none, {"--url", "http://127.0.0.1:99999", "--seconds", "1"},
            2, true,
            {"the URL http://127.0.0.1:99999 has an invalid port \"99999\": a port is a number from 1 to "
             "65535"},
            {}},
        {"URL with a port that is no number", CameraKind::none, {"--url", "http://127.0.0.1:http"}, 2, true,
            {"has an invalid port \"http\""}, {}},
        {"URL without a host", CameraKind::none, {"--url", "http://:80/"}, 2, true, {"has no host"}, {}},
        // The password in a URL would be on the command line; neither it nor the user is shown.
        {"URL with user information", CameraKind::none,
            {"--url", "http://admin:" + secretArgument + "@127.0.0.1:1", "--seconds", "1"}, 2, true,
            {"the URL http://127.0.0.1:1 is given with a user name or password", "--user NAME",
                "VCA_PASSWORD or --password-file FILE"},
            {secretArgument}},
        {"log file that cannot be opened", CameraKind::none,
            {"--url", "http://127.0.0.1:1", "--log", "/nonexistent/dir/x.log", "--seconds", "1"}, 2, true,
            {"cannot open the log file /nonexistent/dir/x.log: No such file or directory"}, {"Start:"}},
        {"start threads not a number", CameraKind::none,
            {"--cameras", "{dir}/c.json", "--start-threads", "0"}, 2, true,
            {"--start-threads needs a number from 1 to 100000"}, {}},
        {"plugin file missing", CameraKind::none, {"--plugin", "/nonexistent.so", "--manifest"}, 3, true,
            {"cannot load the plugin /nonexistent.so"}, {}},
        {"plugin file not a library", CameraKind::none, {"--plugin", "{dir}/not-a-plugin.so", "--manifest"},
            3, true, {"cannot load the plugin {dir}/not-a-plugin.so"}, {}},
        {"library without the entry point", CameraKind::none,
            {"--plugin", "{build}/standin/lib/libvek_utils.so", "--manifest"}, 3, true,
            {"cannot load the plugin", "no entry point createVekMetadataPlugin"}, {}},
    };

    // Both are started by the first case that needs them and kept for the later ones, so the cost
    // of a start does not grow with the table.
    Camera motionCamera;
    Camera noRuleCamera;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // Stays null for a case without a camera. Otherwise it points to the shared object and not
        // to a copy, so a camera started in this round is found again in the next one.
        Camera* camera = nullptr;
        if (c.camera == CameraKind::motionRule)
            camera = &motionCamera;
        else if (c.camera == CameraKind::noEnabledRule)
            camera = &noRuleCamera;
        if (camera && !camera->process)
        {
            *camera = startCamera(c.camera);
            // Fatal for the whole test and not just for the case, because the later cases need the
            // same camera.
            ASSERT_TRUE(camera->process);
        }
        const std::string url = camera ? camera->url : std::string();

        std::vector<std::string> args;
        for (const std::string& arg: c.args)
            args.push_back(expand(arg, url, dir()));
        // VCA_PASSWORD holds the camera's password in each of these runs. Where a login is
        // refused, as for the user intruder, the case's own options are the reason.
        const HostRun run = runHost(args, passwordEnvironment());
        EXPECT_EQ(run.status, c.status) << c.name << run.describe();
        // A usage error is one line, that names the problem and where to read more.
        if (c.status == 2)
        {
            EXPECT_EQ(countOf(run.err, "\n"), 1U) << c.name << run.describe();
        }
        // The expected phrases must be on the stream that the case names: a message on the wrong
        // one fails, though the text exists. The forbidden phrases are looked for on both.
        const std::string& stream = c.onStderr ? run.err : run.out;
        for (const std::string& phrase: c.phrases)
        {
            EXPECT_TRUE(contains(stream, expand(phrase, url, dir())))
                << c.name << ": \"" << expand(phrase, url, dir()) << "\" missing" << run.describe();
        }
        for (const std::string& phrase: c.absent)
        {
            EXPECT_FALSE(contains(run.out + run.err, phrase))
                << c.name << ": \"" << phrase << "\" printed" << run.describe();
        }
    }
}

// Both signals have to end a run in the same way: exit status 0 and a stop line without an error
// as the last line.
TEST_F(HostTest, StopSignalEndsRunCleanly)
{
    Camera camera = startCamera(CameraKind::motionRule);
    ASSERT_TRUE(camera.process);

    const std::pair<int, const char*> signalsToSend[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
    // Counts the runs against the one camera, whose output keeps the lines of the earlier run.
    int runs = 0;
    for (const auto& [signalNumber, name]: signalsToSend)
    {
        SCOPED_TRACE(name);
        // Without --seconds, so the signal is what ends the run.
        auto host = startHost({"--url", camera.url, "--user", "admin", "--json"}, passwordEnvironment());
        ASSERT_TRUE(host);
        // Raised before the waits that use it. Each run is expected to add two matching lines, one
        // when the connection is taken and one when it goes. The thresholds are therefore 1 and 2
        // in the first run, 3 and 4 in the second.
        ++runs;
        // Stopped while connected to the camera's notification server, as in real use.
        ASSERT_TRUE(camera.process->waitForStdout([&](const std::string& text)
            { return countOf(text, "notification connection from") >= 2U * runs - 1; },
            kWait))
            << describe("camera", *camera.process) << describe("vca-host", *host);
        // The connection alone is not enough: a signal that arrives while the start is still
        // running ends a run with status 1 and without a stop line, which is the subject of
        // another test.
        ASSERT_TRUE(host->waitForStdoutText("\"kind\":\"start\"", kWait)) << describe("vca-host", *host);
        ASSERT_TRUE(host->sendSignal(signalNumber));

        const std::optional<int> status = host->waitForExit(kExitWait);
        ASSERT_EQ(status, 0) << name << describe("vca-host", *host);
        std::string error;
        const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
        EXPECT_EQ(error, "");
        // Fatal, as the last line is read next.
        ASSERT_GE(lines.size(), 2U) << describe("vca-host", *host);
        EXPECT_EQ(kindOf(lines.back()), "stop") << describe("vca-host", *host);
        EXPECT_EQ(lines.back().value("error").toInt(-1), 0) << describe("vca-host", *host);
        // Wait for the camera to see the connection go before the next run counts again.
        ASSERT_TRUE(camera.process->waitForStdout([&](const std::string& text)
            { return countOf(text, "notification connection from") >= 2U * runs; },
            kWait))
            << describe("camera", *camera.process);
    }
}

// Each way of giving the password is combined with each kind of run, because a leak may sit in one
// path alone.
TEST_F(HostTest, PasswordNeverAppearsInOutputOrLog)
{
    // A second line that must not become part of the password.
    const std::string passwordFile = dir() + "/password";
    // If the second line were taken as well, the login would fail and with it the check for exit
    // status 0 below. The normal path of the test thus covers this too.
    std::ofstream(passwordFile) << m_password << "\nsecond line\n";

    // The two flags span four combinations, and the table holds each of them.
    struct Case
    {
        const char* name;
        bool fromFile; //< --password-file, else VCA_PASSWORD
        bool check; //< --check, else a short run
    };
    const Case cases[] = {
        {"VCA_PASSWORD, run", false, false},
        {"--password-file, run", true, false},
        {"VCA_PASSWORD, --check", false, true},
        {"--password-file, --check", true, true},
    };

    Camera camera = startCamera(CameraKind::motionRule);
    ASSERT_TRUE(camera.process);
    int index = 0;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // One log for each case. In a shared file the lines of an earlier run could satisfy the
        // check that the plugin's lines arrived, and a leak could not be assigned to its case.
        const std::string logPath = dir() + "/host" + std::to_string(++index) + ".log";
        // Level 7 is above the plugin's own level 6, so its lines are in the log and there is
        // something in which the password could show.
        std::vector<std::string> args{
            "--url", camera.url, "--user", "admin", "--log", logPath, "--log-level", "7"};
        if (c.check)
            args.push_back("--check");
        else
            args.insert(args.end(), {"--seconds", "1"});
        // An empty value takes the variable out of the environment. In the cases with a password
        // file a successful login then proves that the file was read, whatever the test itself was
        // started with.
        EnvironmentChanges environment{{"VCA_PASSWORD", std::nullopt}};
        if (c.fromFile)
            args.insert(args.end(), {"--password-file", passwordFile});
        else
            environment = passwordEnvironment();

        const HostRun run = runHost(args, environment);
        const std::string log = readFile(logPath);
        // The run must really have logged in, or the absence of the password proves nothing.
        ASSERT_EQ(run.status, 0) << c.name << run.describe() << "--- log:\n" << log;
        if (c.check)
            EXPECT_TRUE(contains(run.out, "notification connection: ok")) << c.name << run.describe();
        else
        {
            EXPECT_TRUE(contains(run.out, "Start: ok")) << c.name << run.describe();
            // An empty log would hold no password either. This line shows that the plugin wrote to
            // the file that is searched below.
            EXPECT_TRUE(contains(log, "manager")) << c.name << ": the plugin's log did not reach " << logPath;
        }
        EXPECT_FALSE(contains(run.out, m_password)) << c.name << ": password on stdout";
        EXPECT_FALSE(contains(run.err, m_password)) << c.name << ": password on stderr";
        EXPECT_FALSE(contains(log, m_password)) << c.name << ": password in the log file";
    }
}

// Each case breaks another step and expects the line of exactly that step, so a check that fails
// at the wrong place is noticed although its exit status is right.
TEST_F(HostTest, CheckNamesTheFailingStep)
{
    struct Case
    {
        const char* name;
        CameraKind camera;
        bool wrongPassword;
        int status;
        // Where a line goes on with the camera's port the text stops before it, since the port
        // differs from run to run.
        std::string expected; //< A line of the output.
    };
    const Case cases[] = {
        {"good camera", CameraKind::motionRule, false, 0, "check: notification connection: ok"},
        {"wrong password", CameraKind::motionRule, true, 1,
            "check: analytics rules: FAILED: the camera's CGI at http://127.0.0.1:"},
        {"no enabled rule", CameraKind::noEnabledRule, false, 1,
            "check: enabled rules: FAILED: none of the camera's 2 analytics rules is enabled"},
        {"unreachable camera", CameraKind::unreachable, false, 1,
            "check: web server: FAILED: the camera's web server at http://127.0.0.1:"},
    };

    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // A new camera for each case, which ends with the round, so no case sees what an earlier
        // check has switched on.
        Camera camera = startCamera(c.camera);
        // The URL and not the process is tested, because the unreachable camera has no process by
        // design.
        ASSERT_FALSE(camera.url.empty());
        EnvironmentChanges environment = passwordEnvironment();
        // A prefix makes the value differ from the right password with certainty, which a second
        // random one would do with high probability at best.
        if (c.wrongPassword)
            environment["VCA_PASSWORD"] = "not-" + m_password;

        const HostRun run = runHost({"--check", "--url", camera.url, "--user", "admin"}, environment);
        EXPECT_EQ(run.status, c.status) << c.name << run.describe();
        EXPECT_TRUE(contains(run.out, c.expected))
            << c.name << ": \"" << c.expected << "\" missing" << run.describe();
        // Exactly the failing step fails, and the check stops at a step the later ones need.
        EXPECT_EQ(countOf(run.out, "FAILED"), c.status == 0 ? 0U : 1U) << c.name << run.describe();
        if (c.camera == CameraKind::unreachable)
        {
            EXPECT_TRUE(contains(run.out, "cannot be reached")) << c.name << run.describe();
        }
        // Shows that the camera was reached and refused the login, so that a network fault cannot
        // pass for a wrong password.
        if (c.wrongPassword)
        {
            EXPECT_TRUE(contains(run.out, "answered 401 to the request for its rule names"))
                << c.name << run.describe();
        }
    }
}

// --check changes on the camera only what the plugin's own start changes.
TEST_F(HostTest, CheckChangesNoMoreThanStart)
{
    // Captures the path and query of an update request that the camera answered with 200: from
    // "GET /a?action=update&b=1 -> 200" it takes "/a?action=update&b=1". Requests with another
    // answer are left out, since they changed nothing.
    const QRegularExpression update(R"(GET (\S*action=update\S*) -> 200)");
    const auto updatesOf = [&](const std::string& log)
    {
        // A set, because neither the order nor the number of equal requests matters for what is
        // changed on the camera.
        std::set<std::string> queries;
        for (auto it = update.globalMatch(QString::fromStdString(log)); it.hasNext();)
            queries.insert(it.next().captured(1).toStdString());
        return queries;
    };
    // Both runs end with their last notification connection closed; the camera prints its
    // lines in order, so every request line of the run is in by then.
    const auto runOn = [&](const std::vector<std::string>& args, std::set<std::string>* updates)
    {
        // A fresh camera for each run: its output then holds the requests of this run alone, and
        // the first run's changes cannot spare the second one a request. The result goes out
        // through a pointer because the fatal assertions need a function that returns nothing.
        Camera camera = startCamera(CameraKind::motionRule);
        ASSERT_TRUE(camera.process);
        std::vector<std::string> all{"--url", camera.url, "--user", "admin"};
        all.insert(all.end(), args.begin(), args.end());
        const HostRun run = runHost(all, passwordEnvironment());
        ASSERT_EQ(run.status, 0) << run.describe();
        ASSERT_TRUE(camera.process->waitForStdoutText("closed (0 open)", kWait))
            << describe("camera", *camera.process);
        *updates = updatesOf(camera.process->stdoutText());
    };

    std::set<std::string> checkUpdates;
    std::set<std::string> startUpdates;
    // A fatal failure inside the lambda leaves just the lambda. This wrapper ends the test as
    // well, so that two empty sets are not compared.
    ASSERT_NO_FATAL_FAILURE(runOn({"--check"}, &checkUpdates));
    ASSERT_NO_FATAL_FAILURE(runOn({"--seconds", "1"}, &startUpdates));
    // Without this the loop below would pass with nothing to compare.
    EXPECT_FALSE(checkUpdates.empty()) << "the check switched nothing on";
    // Compared in one direction. The start may change more than the check does, but not the other
    // way round.
    for (const std::string& query: checkUpdates)
        EXPECT_TRUE(startUpdates.contains(query)) << "only --check sends " << query;
}

// One healthy camera, one whose CGI port refuses and one that refuses the password, in one
// vca-host: each line names its camera, only the healthy one starts and delivers events, and
// the summary tells which failed and why.
TEST_F(HostTest, CamerasFileRunStartsTheRightCamerasAndSaysWhyTheOthersFailed)
{
    // Takes rule numbers on its standard input, as this is the one camera that has to deliver an
    // event. The camera for the wrong password is an ordinary one: its fault lies in the password
    // file.
    Camera healthy = startCamera(CameraKind::motionRule, {"--interactive"});
    Camera wrongPassword = startCamera(CameraKind::motionRule);
    const Camera refusing = startCamera(CameraKind::unreachable);
    ASSERT_TRUE(healthy.process);
    ASSERT_TRUE(wrongPassword.process);
    const std::string refusingUrl = refusing.url;
    writePasswordFile("good-password", m_password);
    writePasswordFile("wrong-password", "not-" + m_password);
    // The three entries cover three ways to a password: an absolute path, an environment variable
    // and a name beside the cameras file. The members "vendor" and "fault" are accepted here,
    // while a member that vca-host does not know would have the whole file refused.
    const std::string camerasFile = writeCamerasFile(QJsonArray{
        QJsonObject{{"url", QString::fromStdString(healthy.url)}, {"user", "admin"},
            {"passwordFile", dir().c_str() + QString("/good-password")}, {"name", "cam-healthy"}},
        QJsonObject{{"url", QString::fromStdString(refusingUrl)}, {"user", "admin"},
            {"passwordEnv", "VCA_TEST_CAMERA_PASSWORD"}, {"vendor", "CAP"}, {"name", "cam-refusing"},
            {"fault", "refuse"}},
        // A relative password file is read beside the cameras file.
        QJsonObject{{"url", QString::fromStdString(wrongPassword.url)}, {"user", "admin"},
            {"passwordFile", "wrong-password"}, {"name", "cam-wrong-password"}},
    });
    const std::string logPath = dir() + "/plugin.log";
    // vca-host tells the reason of a failed start and the connections from the plugin's lines
    // in the log file it names for the plugin.
    auto host = startHost({"--cameras", camerasFile, "--json", "--log", logPath},
        {{"VCA_TEST_CAMERA_PASSWORD", m_password}, {"VCA_PASSWORD", std::nullopt}});
    ASSERT_TRUE(host);

    ASSERT_TRUE(healthy.process->waitForStdoutText("notification connection from", kWait))
        << describe("camera", *healthy.process) << describe("vca-host", *host);
    // By now the healthy camera has a connection. The event would reach nobody otherwise, and the
    // wait below would run out.
    ASSERT_TRUE(healthy.process->writeStdin("1\n"));
    ASSERT_TRUE(host->waitForStdoutText("\"active\":false", kWait))
        << "no stopped event" << describe("vca-host", *host) << "--- plugin log:\n"
        << readFile(logPath);
    // The summary must show no start still running, so both failing starts have to be over by now.
    // Waiting for the stopped packet, due 3000 ms after the started one, leaves them the time.
    ASSERT_TRUE(host->sendSignal(SIGINT));
    const std::optional<int> status = host->waitForExit(kExitWait);
    // One camera that did not start is enough for this status, though another one ran and was
    // stopped without an error.
    EXPECT_EQ(status, 1) << "a camera did not start" << describe("vca-host", *host);

    std::string error;
    const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
    ASSERT_EQ(error, "") << describe("vca-host", *host);
    ASSERT_GE(lines.size(), 3U) << describe("vca-host", *host);
    EXPECT_EQ(kindOf(lines.front()), "plugin");
    // The plugin is loaded once for the process, so its line belongs to no camera.
    EXPECT_FALSE(lines.front().contains("camera"));
    ASSERT_EQ(kindOf(lines.back()), "summary") << describe("vca-host", *host);

    // The lines name a camera by its URL, so the expected names are looked up by that.
    const std::map<std::string, std::string> names = {{healthy.url, "cam-healthy"},
        {refusing.url, "cam-refusing"}, {wrongPassword.url, "cam-wrong-password"}};
    std::map<std::string, int> startErrors;
    std::map<std::string, std::string> startReasons;
    std::vector<bool> activeFlags;
    std::vector<std::string> stopped;
    // Leaves out the plugin line and the summary, both checked on their own.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    {
        const QJsonObject& line = lines[i];
        const std::string camera = textOf(line, "camera");
        // Fatal, because names.at() on the next line would throw for an unknown camera.
        ASSERT_TRUE(names.contains(camera)) << "line about no camera of the file: " << compactText(line);
        EXPECT_EQ(textOf(line, "name"), names.at(camera)) << compactText(line);
        const std::string kind = kindOf(line);
        if (kind == "start")
        {
            // Tested before the assignment, which would silently replace the first result.
            EXPECT_FALSE(startErrors.contains(camera)) << "a second start line: " << compactText(line);
            startErrors[camera] = line.value("error").toInt(-1);
            startReasons[camera] = textOf(line, "reason");
        }
        else if (kind == "event")
        {
            EXPECT_EQ(camera, healthy.url) << compactText(line);
            EXPECT_EQ(textOf(line, "eventTypeId"), kMotionId) << compactText(line);
            activeFlags.push_back(line.value("active").toBool());
        }
        else if (kind == "stop")
        {
            EXPECT_EQ(line.value("error").toInt(-1), 0) << compactText(line);
            stopped.push_back(camera);
        }
        else
        {
            // The last kind allowed between the plugin line and the summary. A kind that is new to
            // the test ends up here and fails.
            EXPECT_EQ(kind, "deviceManifest") << compactText(line);
        }
    }
    // Both failed cameras have the same code 4, so the code does not tell the causes apart. The
    // reasons checked next do.
    EXPECT_EQ(startErrors,
        (std::map<std::string, int>{{healthy.url, 0}, {refusing.url, 4}, {wrongPassword.url, 4}}))
        << describe("vca-host", *host);
    // The reason is the plugin's own lines about the failing step and its cause.
    const std::map<std::string, std::string> causes = {
        {wrongPassword.url,
            "answered 401 to the request for its rule names (eventprofile.P*.name): check the user name and "
            "password"},
        {refusing.url, "cannot be reached"}};
    for (const auto& [camera, cause]: causes)
    {
        // Read with operator[], which gives an empty text for a camera without a start line. The
        // check then fails with that text instead of throwing.
        EXPECT_TRUE(contains(startReasons[camera], "Failed to get VCA-camera analytic rules. Cause: "))
            << camera << ": reason \"" << startReasons[camera] << "\"";
        EXPECT_TRUE(contains(startReasons[camera], cause))
            << camera << ": reason \"" << startReasons[camera] << "\"";
    }
    EXPECT_EQ(activeFlags, (std::vector<bool>{true, false})) << describe("vca-host", *host);
    // A camera whose start failed has nothing to stop and gets no stop line.
    EXPECT_EQ(stopped, std::vector<std::string>{healthy.url}) << describe("vca-host", *host);

    const QJsonObject& summary = lines.back();
    SCOPED_TRACE(compactText(summary));
    EXPECT_EQ(summary.value("cameras").toInt(), 3);
    EXPECT_EQ(summary.value("started").toInt(), 1);
    EXPECT_EQ(summary.value("failed").toInt(), 2);
    EXPECT_EQ(summary.value("unfinished").toInt(-1), 0);
    EXPECT_EQ(summary.value("notServed").toInt(-1), 0);
    std::map<std::string, std::string> failures;
    // Collected by camera, so the test does not depend on the order in which the failures are
    // listed.
    for (const QJsonValue failure: summary.value("failures").toArray())
    {
        const QJsonObject object = failure.toObject();
        EXPECT_EQ(object.value("error").toInt(-1), 4) << compactText(object);
        EXPECT_TRUE(contains(textOf(object, "reason"), "analytic rules")) << compactText(object);
        failures[textOf(object, "camera")] = textOf(object, "result");
    }
    EXPECT_EQ(failures,
        (std::map<std::string, std::string>{{refusing.url, "failed"}, {wrongPassword.url, "failed"}}));
    // The started and the stopped packet of one firing.
    EXPECT_EQ(summary.value("packets").toInt(), 2);
    EXPECT_EQ(summary.value("startedPackets").toInt(), 1);
    EXPECT_EQ(summary.value("stoppedPackets").toInt(), 1);
    // A stop before the hold time, or with no start before it, is a fault whatever the load.
    EXPECT_EQ(summary.value("stopsEarly").toInt(-1), 0);
    EXPECT_EQ(summary.value("stopsUnmatched").toInt(-1), 0);
    // On a loaded machine the stop may come late, so both counters are accepted as long as their
    // sum is 1.
    EXPECT_EQ(summary.value("stopsOnTime").toInt() + summary.value("stopsLate").toInt(), 1);
    // Which camera took longest depends on timing. It just has to be one from the file.
    EXPECT_TRUE(names.contains(textOf(summary, "longestStartCamera")));
    // What the plugin's log says of the connections, while its lines reach vca-host.
    if (summary.contains("camerasInLog"))
    {
        // The two failed cameras count here as well: the plugin wrote lines about them too, though
        // they had no connection.
        EXPECT_EQ(summary.value("camerasInLog").toInt(), 3);
        EXPECT_EQ(summary.value("connected").toInt(), 1) << "only the healthy camera connects";
        EXPECT_EQ(summary.value("reconnects").toInt(-1), 0);
        EXPECT_GE(summary.value("messages").toInt(), 1) << "the rule's message";
    }

    const std::string log = readFile(logPath);
    // One search covers both passwords in use, because the wrong one is "not-" followed by this
    // one and so contains it.
    for (const std::string& secret: {m_password})
    {
        EXPECT_FALSE(contains(host->stdoutText(), secret)) << "a password on stdout";
        EXPECT_FALSE(contains(host->stderrText(), secret)) << "a password on stderr";
        EXPECT_FALSE(contains(log, secret)) << "a password in the log";
    }
}

// --churn restarts the managers of a run; the summary accounts for every event and for what
// the process holds after the plugin is unloaded.
TEST_F(HostTest, ChurnRestartsManagersAndTheSummaryAccountsForEventsAndTheProcess)
{
    // This camera has to fire once. The other one is there to show that restarts happen without
    // events too.
    Camera firing = startCamera(CameraKind::motionRule, {"--interactive"});
    Camera quiet = startCamera(CameraKind::motionRule);
    ASSERT_TRUE(firing.process);
    ASSERT_TRUE(quiet.process);
    // Neither entry has a name, and both take their password from the same variable.
    const std::string camerasFile = writeCamerasFile(QJsonArray{
        QJsonObject{{"url", QString::fromStdString(firing.url)}, {"user", "admin"},
            {"passwordEnv", "VCA_TEST_CAMERA_PASSWORD"}},
        QJsonObject{{"url", QString::fromStdString(quiet.url)}, {"user", "admin"},
            {"passwordEnv", "VCA_TEST_CAMERA_PASSWORD"}},
    });
    // Every camera every second; no round in the last second of the run. The deployed plugin,
    // whose threads and descriptors must all go with it.
    auto host = startHost({"--cameras", camerasFile, "--json", "--seconds", "6", "--churn", "1/1", "--log",
                              dir() + "/plugin.log"},
        {{"VCA_TEST_CAMERA_PASSWORD", m_password}, {"VCA_PASSWORD", std::nullopt}});
    ASSERT_TRUE(host);
    ASSERT_TRUE(firing.process->waitForStdoutText("notification connection from", kWait))
        << describe("camera", *firing.process) << describe("vca-host", *host);
    // Fired on the first connection. With a restart each second the event is likely to be cut off
    // by one before its stopped packet is due, which the summary has to account for.
    ASSERT_TRUE(firing.process->writeStdin("1\n"));
    const std::optional<int> status = host->waitForExit(kExitWait);
    EXPECT_EQ(status, 0) << describe("vca-host", *host);

    std::string error;
    const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
    ASSERT_EQ(error, "") << describe("vca-host", *host);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(kindOf(lines.back()), "summary") << describe("vca-host", *host);
    // Per camera, in order: start, then stop and start again for every restart, a stop at the end.
    std::map<std::string, std::string> sequence;
    int starts = 0;
    for (const QJsonObject& line: lines)
    {
        const std::string kind = kindOf(line);
        if (kind == "start" || kind == "stop")
        {
            EXPECT_EQ(line.value("error").toInt(-1), 0) << compactText(line);
            // Builds a short picture for each camera: "+" for a start and "-" for a stop, in the
            // order printed. Three starts, each with its stop, read "+-+-+-".
            sequence[textOf(line, "camera")] += kind == "start" ? "+" : "-";
            starts += kind == "start" ? 1 : 0;
        }
    }
    for (const Camera* camera: {&firing, &quiet})
    {
        const std::string& shown = sequence[camera->url];
        // At least two pairs, which means at least one restart. The pattern also rejects two
        // starts in a row, a stop without a start and a run that ends while the camera is still
        // started.
        EXPECT_TRUE(QRegularExpression("^(\\+-){2,}$").match(QString::fromStdString(shown)).hasMatch())
            << camera->url << ": starts (+) and stops (-) " << shown << describe("vca-host", *host);
    }

    const QJsonObject& summary = lines.back();
    SCOPED_TRACE(compactText(summary));
    // Counts cameras and not starts, so it stays at 2 however many restarts there are.
    EXPECT_EQ(summary.value("started").toInt(), 2);
    // The first start of each of the two cameras is no restart. With "+-+-+-" for both there are 6
    // starts and thus 4 restarts.
    EXPECT_EQ(summary.value("restarts").toInt(), starts - 2);
    EXPECT_EQ(summary.value("packetsAfterStop").toInt(-1), 0);
    // The one motion event ends with its stopped packet, or with a restart before it was due.
    EXPECT_EQ(summary.value("startedPackets").toInt(), 1);
    EXPECT_EQ(summary.value("stoppedPackets").toInt(-1) + summary.value("eventsEndedByStop").toInt(-1), 1);
    EXPECT_EQ(summary.value("eventsLeftRunning").toInt(-1), 0);
    EXPECT_GE(summary.value("descriptorsBeforeLoad").toInt(-1), 3) << "at least the standard streams";
    // The defaults differ on purpose of the comparison: if both members were missing, -1 would be
    // compared with 0 and fail. The same holds for the threads below.
    EXPECT_EQ(
        summary.value("descriptorsAfterUnload").toInt(-1), summary.value("descriptorsBeforeLoad").toInt());
    EXPECT_GE(summary.value("threadsBeforeLoad").toInt(-1), 1);
    EXPECT_EQ(summary.value("threadsAfterUnload").toInt(-1), summary.value("threadsBeforeLoad").toInt());
    const QJsonArray rss = summary.value("rssKiB").toArray();
    // Two samples at least, or a growth of the memory during the run could not be seen.
    ASSERT_GE(rss.size(), 2) << "a sample at the start and one at the end";
    for (const QJsonValue kib: rss)
        EXPECT_GT(kib.toDouble(), 0.0);
    EXPECT_GT(summary.value("rssLastMinuteKiB").toDouble(), 0.0);
}

// The simulated camera farm in one process against vca-host with the deployed plugin, which
// writes its log itself: vca-host reads the plugin's lines back from a private file (no --log),
// shows them on standard error and tells from them why a start failed and how the connections
// fare. Two healthy cameras, one whose notification port refuses, one that sends garbage, one
// whose password file holds a wrong password, and one more whose CGI port refuses.
TEST_F(HostTest, FarmRunStartsTheRightCamerasAndSaysWhyTheOthersFailed)
{
    // Written by the farm program and not by the test. The farm also makes the password files, so
    // m_password plays no part here.
    const std::string farmFile = dir() + "/farm/cameras.json";
    std::string error;
    // Five cameras of which three get a fault, so two stay healthy. --scene fires the motion
    // without input from the test.
    auto farm = ChildProcess::start(program("vca-camera-sim"),
        {"--cameras", "5", "--cameras-file", farmFile, "--faults", "refuse=1,garbage=1,wrong-password=1",
            "--scene", "--quiet"},
        {}, &error);
    ASSERT_TRUE(farm) << error;
    // The file is read after the farm has announced it, as it does not exist before.
    ASSERT_TRUE(farm->waitForStdoutText("cameras file: " + farmFile, kWait)) << describe("farm", *farm);

    QJsonArray cameras = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(farmFile))).array();
    ASSERT_EQ(cameras.size(), 5) << readFile(farmFile);
    std::map<std::string, std::string> faults; //< By url.
    std::map<std::string, std::string> names;
    std::vector<std::string> passwords;
    for (const QJsonValue camera: cameras)
    {
        const std::string url = textOf(camera.toObject(), "url");
        faults[url] = textOf(camera.toObject(), "fault");
        names[url] = textOf(camera.toObject(), "name");
        // The farm's passwords are collected for the search at the end, where none of them may
        // show.
        std::string password = readFile(textOf(camera.toObject(), "passwordFile"));
        // The first line alone, without its newline, because vca-host would not print the newline
        // along with a leaked password. A file without a newline is taken whole, as find() then
        // gives npos.
        passwords.push_back(password.substr(0, password.find('\n')));
    }
    const auto withFault = [&](const std::string& fault)
    {
        // A sorted set, which std::includes relies on further down.
        std::set<std::string> urls;
        for (const auto& [url, its]: faults)
        {
            if (its == fault)
                urls.insert(url);
        }
        return urls;
    };
    const std::set<std::string> healthy = withFault("none");
    // Fatal, like the three checks after it: the one for the wrong password guards the dereference
    // of begin(), and all of them make sure that the farm took over the faults as asked.
    ASSERT_EQ(healthy.size(), 2U) << readFile(farmFile);
    ASSERT_EQ(withFault("refuse").size(), 1U);
    ASSERT_EQ(withFault("garbage").size(), 1U);
    ASSERT_EQ(withFault("wrong-password").size(), 1U);
    const std::string wrongPassword = *withFault("wrong-password").begin();
    const std::string cgiRefusing = "http://127.0.0.1:" + std::to_string(m_unusedPort.port());
    // Takes over the password file of the first camera. Its content does not matter here, because
    // the connection is refused before a login could take place.
    cameras.append(QJsonObject{{"url", QString::fromStdString(cgiRefusing)}, {"user", "admin"},
        {"passwordFile", textOf(cameras[0].toObject(), "passwordFile").c_str()},
        {"name", "cam-cgi-refusing"}});
    names[cgiRefusing] = "cam-cgi-refusing";
    const std::string camerasFile = writeCamerasFile(cameras);

    // A temporary directory for this run alone, so that a file which vca-host leaves behind can be
    // seen at the end. In the system's directory it would be lost among others.
    const std::string temporary = dir() + "/tmp";
    ASSERT_EQ(::mkdir(temporary.c_str(), 0700), 0);
    // Its lines shown on standard error, as asked for with "--log -".
    auto host = startHost({"--cameras", camerasFile, "--json", "--log", "-"}, {{"TMPDIR", temporary}});
    ASSERT_TRUE(host);
    // The scene fires motion every 4 s on every camera; each healthy one delivers a stop.
    const auto stoppedOnEveryHealthyCamera = [&](const std::string& text)
    {
        // Parse errors are ignored while vca-host runs, because its output may end in the middle
        // of a line. The finished output is checked strictly later on.
        std::string ignored;
        std::set<std::string> stoppedCameras;
        for (const QJsonObject& line: jsonLines(text, &ignored))
        {
            // The default of true keeps an event without this member from being taken for a stop.
            if (kindOf(line) == "event" && !line.value("active").toBool(true))
                stoppedCameras.insert(textOf(line, "camera"));
        }
        // Needs both ranges sorted, which sets are. Asks whether each healthy camera is among the
        // stopped ones. An event from another camera does not matter here and is caught after the
        // run.
        return std::includes(stoppedCameras.begin(), stoppedCameras.end(), healthy.begin(), healthy.end());
    };
    ASSERT_TRUE(host->waitForStdout(stoppedOnEveryHealthyCamera, kWait))
        << "no stopped event from every healthy camera" << describe("vca-host", *host);
    ASSERT_TRUE(host->sendSignal(SIGINT));
    EXPECT_EQ(host->waitForExit(kExitWait), 1) << "cameras did not start" << describe("vca-host", *host);

    const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
    ASSERT_EQ(error, "") << describe("vca-host", *host);
    ASSERT_GE(lines.size(), 3U) << describe("vca-host", *host);
    EXPECT_EQ(kindOf(lines.front()), "plugin");
    ASSERT_EQ(kindOf(lines.back()), "summary") << describe("vca-host", *host);

    std::map<std::string, int> startErrors;
    std::map<std::string, std::string> startReasons;
    std::map<std::string, std::vector<bool>> activeFlags;
    std::set<std::string> stopped;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    {
        const QJsonObject& line = lines[i];
        const std::string camera = textOf(line, "camera");
        ASSERT_TRUE(names.contains(camera)) << "line about no camera of the file: " << compactText(line);
        EXPECT_EQ(textOf(line, "name"), names.at(camera)) << compactText(line);
        const std::string kind = kindOf(line);
        if (kind == "start")
        {
            // Tested before the assignment below, which would hide a second start line.
            EXPECT_FALSE(startErrors.contains(camera)) << "a second start line: " << compactText(line);
            startErrors[camera] = line.value("error").toInt(-1);
            startReasons[camera] = textOf(line, "reason");
        }
        else if (kind == "event")
        {
            EXPECT_TRUE(healthy.contains(camera)) << "an event from a faulty camera: " << compactText(line);
            activeFlags[camera].push_back(line.value("active").toBool());
        }
        else if (kind == "stop")
        {
            EXPECT_EQ(line.value("error").toInt(-1), 0) << compactText(line);
            // insert() reports whether the camera is new, so a repeated stop line fails here. The
            // set comparison further down would not show it.
            EXPECT_TRUE(stopped.insert(camera).second) << "a second stop line: " << compactText(line);
        }
        else
        {
            EXPECT_EQ(kind, "deviceManifest") << compactText(line);
        }
    }
    std::map<std::string, int> expectedErrors;
    std::set<std::string> started;
    for (const auto& [url, fault]: faults)
    {
        // A wrong password is noticed in the start itself and gives 4. A notification port that
        // refuses or sends garbage does not make the start fail: those two cameras count as
        // started and get a stop line at the end.
        expectedErrors[url] = fault == "wrong-password" ? 4 : 0;
        if (fault != "wrong-password")
            started.insert(url);
    }
    expectedErrors[cgiRefusing] = 4;
    EXPECT_EQ(startErrors, expectedErrors) << describe("vca-host", *host);
    // The reason is the plugin's own lines about the failing step and its cause, read back from
    // its log.
    const std::map<std::string, std::string> causes = {
        {wrongPassword,
            "answered 401 to the request for its rule names (eventprofile.P*.name): check the user name and "
            "password"},
        {cgiRefusing, "cannot be reached"}};
    for (const auto& [camera, cause]: causes)
    {
        EXPECT_TRUE(contains(startReasons[camera], "Failed to get VCA-camera analytic rules. Cause: "))
            << camera << ": reason \"" << startReasons[camera] << "\"" << describe("vca-host", *host);
        EXPECT_TRUE(contains(startReasons[camera], cause))
            << camera << ": reason \"" << startReasons[camera] << "\"";
    }
    for (const std::string& camera: healthy)
    {
        // The scene repeats, so the number of packets depends on how long the run lasts. The test
        // therefore asks for a start and one more packet instead of an exact list.
        ASSERT_GE(activeFlags[camera].size(), 2U) << camera;
        EXPECT_TRUE(activeFlags[camera].front()) << camera << ": a stop before its start";
    }
    EXPECT_EQ(stopped, started) << describe("vca-host", *host);

    const QJsonObject& summary = lines.back();
    SCOPED_TRACE(compactText(summary));
    // The farm's five and the one added by the test.
    EXPECT_EQ(summary.value("cameras").toInt(), 6);
    // The two healthy cameras, the one with the refusing notification port and the one that sends
    // garbage.
    EXPECT_EQ(summary.value("started").toInt(), 4);
    EXPECT_EQ(summary.value("failed").toInt(), 2);
    EXPECT_EQ(summary.value("unfinished").toInt(-1), 0);
    EXPECT_EQ(summary.value("notServed").toInt(-1), 0);
    std::map<std::string, std::string> failures;
    for (const QJsonValue failure: summary.value("failures").toArray())
    {
        const QJsonObject object = failure.toObject();
        EXPECT_EQ(object.value("error").toInt(-1), 4) << compactText(object);
        EXPECT_TRUE(contains(textOf(object, "reason"), "analytic rules")) << compactText(object);
        failures[textOf(object, "camera")] = textOf(object, "result");
    }
    EXPECT_EQ(
        failures, (std::map<std::string, std::string>{{wrongPassword, "failed"}, {cgiRefusing, "failed"}}));
    // Adds up what was printed for the cameras, so the summary is held against the run's own event
    // lines and not against a fixed number.
    int packets = 0;
    for (const auto& [camera, flags]: activeFlags)
        packets += static_cast<int>(flags.size());
    EXPECT_EQ(summary.value("packets").toInt(), packets);
    EXPECT_EQ(summary.value("stopsEarly").toInt(-1), 0);
    EXPECT_EQ(summary.value("stopsUnmatched").toInt(-1), 0);
    // From the plugin's log: the healthy cameras and the garbage one connected, the refusing
    // notification port made the plugin schedule a reconnection.
    EXPECT_EQ(summary.value("camerasInLog").toInt(), 6);
    EXPECT_EQ(summary.value("connected").toInt(), 3);
    EXPECT_GE(summary.value("reconnects").toInt(), 1);
    // About half of the packets are started ones, and the division rounds down: of 5 packets, 3
    // started and 2 stopped, it asks for 2 messages. It is a lower bound, as a camera may also
    // send messages that lead to no packet.
    EXPECT_GE(summary.value("messages").toInt(), packets / 2) << "a message for every started packet";
    EXPECT_EQ(summary.value("logLinesLost").toInt(-1), 0);

    // The plugin's lines were shown on standard error, and their private file is gone.
    const std::string err = host->stderrText();
    EXPECT_TRUE(contains(
        err, "[" + wrongPassword.substr(7) + "] manager.cpp: Failed to get VCA-camera analytic rules."))
        << describe("vca-host", *host);
    // This line comes late in the run, when a manager is destroyed. Finding it shows that the log
    // was read up to its end and not just until the signal.
    EXPECT_TRUE(contains(err, "VCA metadata manager destroyed")) << "the last lines were not shown";
    EXPECT_EQ(QDir(QString::fromStdString(temporary)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList());
    for (const std::string& secret: passwords)
    {
        // An empty text is found in whatever is searched, so the checks below would report a leak
        // that is none. This shows the real cause.
        ASSERT_FALSE(secret.empty());
        EXPECT_FALSE(contains(host->stdoutText(), secret)) << "a password on stdout";
        EXPECT_FALSE(contains(err, secret)) << "a password on stderr";
    }
}

// A server starts its cameras at once: slow cameras ahead of the healthy ones in the file (more
// of them than a small pool of start threads) hold no healthy camera's start. Every healthy
// camera is started while every slow one is still in its first answer, and the summary says
// which starts were still running when the run ended.
TEST_F(HostTest, SlowCamerasDoNotDelayTheHealthyCamerasStarts)
{
    const std::string farmFile = dir() + "/farm/cameras.json";
    std::string error;
    // Far more slow cameras than healthy ones, so that starting them in turn or on a few threads
    // would leave the healthy ones waiting behind them.
    constexpr int kSlow = 12;
    constexpr int kHealthy = 3;
    auto farm = ChildProcess::start(program("vca-camera-sim"),
        {"--cameras", std::to_string(kSlow + kHealthy), "--cameras-file", farmFile, "--faults",
            "slow=" + std::to_string(kSlow), "--slow-delay", "600000", "--quiet"},
        {}, &error);
    ASSERT_TRUE(farm) << error;
    ASSERT_TRUE(farm->waitForStdoutText("cameras file: " + farmFile, kWait)) << describe("farm", *farm);
    QJsonArray slowFirst;
    QJsonArray healthy;
    std::set<std::string> healthyUrls;
    std::set<std::string> slowUrls;
    // array() returns by value, and the loop keeps that value alive, so the document it came from
    // may be a temporary.
    for (const QJsonValue camera:
        QJsonDocument::fromJson(QByteArray::fromStdString(readFile(farmFile))).array())
    {
        const bool slow = textOf(camera.toObject(), "fault") == "slow";
        (slow ? slowUrls : healthyUrls).insert(textOf(camera.toObject(), "url"));
        (slow ? slowFirst : healthy).append(camera);
    }
    // The test means nothing unless the farm really has this mix, so both sizes are fatal checks.
    ASSERT_EQ(slowUrls.size(), static_cast<std::size_t>(kSlow));
    ASSERT_EQ(healthyUrls.size(), static_cast<std::size_t>(kHealthy));
    // The healthy cameras go to the end: entries 1 to 12 are slow and 13 to 15 are healthy. That
    // is the worst order for a host that works through the file from the top.
    for (const QJsonValue camera: healthy)
        slowFirst.append(camera);
    // Kept beside the farm's own file, since a relative password file is looked for in the
    // directory of the cameras file.
    const std::string camerasFile = dir() + "/farm/ordered.json";
    std::ofstream(camerasFile) << QJsonDocument(slowFirst).toJson().toStdString();

    auto host = startHost({"--cameras", camerasFile, "--json", "--log", dir() + "/plugin.log"}, {});
    ASSERT_TRUE(host);
    // The set of cameras with a start line in the output so far, whatever the result of the start.
    const auto startedCameras = [&](const std::string& text)
    {
        std::string ignored;
        std::set<std::string> cameras;
        for (const QJsonObject& line: jsonLines(text, &ignored))
        {
            if (kindOf(line) == "start")
                cameras.insert(textOf(line, "camera"));
        }
        return cameras;
    };
    // Equal sets and not just inclusion: a start line of a slow camera would make them differ for
    // good, so this also shows that the healthy ones did not wait for a slow one to finish.
    ASSERT_TRUE(host->waitForStdout(
        [&](const std::string& text) { return startedCameras(text) == healthyUrls; }, kWait))
        << "the healthy cameras' starts waited" << describe("vca-host", *host);
    ASSERT_TRUE(host->sendSignal(SIGINT));
    // The slow cameras never got to a result, and that counts as cameras that did not start.
    EXPECT_EQ(host->waitForExit(kExitWait), 1) << describe("vca-host", *host);

    const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(lines.empty());
    const QJsonObject& summary = lines.back();
    ASSERT_EQ(kindOf(summary), "summary") << describe("vca-host", *host);
    SCOPED_TRACE(compactText(summary));
    EXPECT_EQ(summary.value("started").toInt(), kHealthy);
    EXPECT_EQ(summary.value("unfinished").toInt(), kSlow);
    // The slow starts were all under way when the run ended. A host that queues them would report
    // some here.
    EXPECT_EQ(summary.value("notAttempted").toInt(-1), 0);
    EXPECT_TRUE(summary.value("startsRunningAtEnd").toBool());
    std::set<std::string> unfinished;
    for (const QJsonValue failure: summary.value("failures").toArray())
    {
        EXPECT_EQ(textOf(failure.toObject(), "result"), "unfinished");
        EXPECT_TRUE(contains(textOf(failure.toObject(), "reason"), "still running when the run ended"));
        unfinished.insert(textOf(failure.toObject(), "camera"));
    }
    // Compared as a whole: each slow camera is listed, and no healthy one is.
    EXPECT_EQ(unfinished, slowUrls);
}

// Two entries of the cameras file at one address are two cameras, each with its own figures;
// the log figures, which the plugin's lines cannot tell apart by camera, are the address's.
TEST_F(HostTest, EntriesAtOneAddressAreCountedAsTwoCameras)
{
    Camera camera = startCamera(CameraKind::motionRule, {"--interactive"});
    ASSERT_TRUE(camera.process);
    writePasswordFile("password", m_password);
    // Two entries are made from this one and differ in their name alone, which is what the test
    // tells them apart by.
    const QJsonObject entry{
        {"url", QString::fromStdString(camera.url)}, {"user", "admin"}, {"passwordFile", "password"}};
    QJsonObject first = entry;
    first.insert("name", "cam-a");
    QJsonObject second = entry;
    second.insert("name", "cam-b");
    const std::string camerasFile = writeCamerasFile(QJsonArray{first, second});
    const std::string log = dir() + "/plugin.log";
    auto host = startHost({"--cameras", camerasFile, "--json", "--log", log}, {});
    ASSERT_TRUE(host);
    // The figures of connections come from the plugin's log, so both connections have to be in it
    // before the run ends. The wait after this one is for the camera's side, which sends the event
    // to open connections alone.
    ASSERT_TRUE(waitForFile(
        log, [](const std::string& text) { return countOf(text, "notification server established") >= 2; },
        kWait))
        << readFile(log) << describe("vca-host", *host);
    ASSERT_TRUE(waitForConnections(*camera.process, 2)) << describe("camera", *camera.process);
    ASSERT_TRUE(camera.process->writeStdin("1\n"));
    const auto startedNames = [](const std::string& text)
    {
        std::string ignored;
        std::set<std::string> names;
        for (const QJsonObject& line: jsonLines(text, &ignored))
        {
            // Collected by name, because the URL is the same for both and would leave one element
            // in the set.
            if (kindOf(line) == "event" && line.value("active").toBool())
                names.insert(textOf(line, "name"));
        }
        return names;
    };
    ASSERT_TRUE(host->waitForStdout(
        [&](const std::string& text) {
            // One firing has to reach both entries, each through its own connection. Packets given
            // to one of them alone would leave the other name out until the time-out.
            return startedNames(text) == std::set<std::string>{"cam-a", "cam-b"};
        },
        kWait))
        << describe("vca-host", *host);
    ASSERT_TRUE(host->sendSignal(SIGINT));
    EXPECT_EQ(host->waitForExit(kExitWait), 0) << describe("vca-host", *host);

    std::string error;
    const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(lines.empty());
    const QJsonObject& summary = lines.back();
    ASSERT_EQ(kindOf(summary), "summary") << describe("vca-host", *host);
    SCOPED_TRACE(compactText(summary));
    EXPECT_EQ(summary.value("cameras").toInt(), 2);
    EXPECT_EQ(summary.value("started").toInt(), 2);
    EXPECT_EQ(summary.value("camerasInLog").toInt(), 2);
    EXPECT_EQ(summary.value("connected").toInt(), 2);
    // Counts the addresses that more than one entry uses, not the entries: two cameras at one
    // address give 1.
    EXPECT_EQ(summary.value("sharedAddresses").toInt(), 1);
    std::map<std::string, QJsonObject> perCamera;
    // Keyed by name, as the URL would let the second entry overwrite the first.
    for (const QJsonValue value: summary.value("perCamera").toArray())
        perCamera[textOf(value.toObject(), "name")] = value.toObject();
    ASSERT_EQ(perCamera.size(), 2U);
    for (const char* name: {"cam-a", "cam-b"})
    {
        const QJsonObject& figures = perCamera[name];
        EXPECT_EQ(textOf(figures, "camera"), camera.url) << name;
        EXPECT_EQ(textOf(figures, "state"), "started") << name;
        EXPECT_GE(figures.value("packets").toInt(), 1) << name;
        EXPECT_EQ(figures.value("addressSharedBy").toInt(), 2) << name;
        // Each entry shows the total for the address and not its own share, so two connections
        // give at least 2 in both places. The packets above are the entry's own.
        EXPECT_GE(figures.value("connections").toInt(), 2) << name;
    }
}

// Texts from outside (a camera's rule name, a cameras file's camera name) reach neither the
// terminal raw nor JSON as raw controls: escape sequences, the bell and bidirectional-text
// controls come out escaped, in the events, the start lines and the summary alike.
TEST_F(HostTest, TextsFromOutsideArePrintedEscaped)
{
    // Goes into the rule's name, its description and the camera's name in the cameras file, so
    // that texts from the camera and texts from the file are both covered.
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\xe2\x80\xae"
                                "Hall\xe2\x81\xa6";
    Camera camera = startCameraWithRules(
        QJsonArray{QJsonObject{{"number", 1}, {"name", QString::fromStdString("Motion " + hostile)},
            {"description", QString::fromStdString("Zone " + hostile)}, {"eventType", "md"},
            {"enabled", true}, {"tcpNotification", false}}},
        {"--interactive"});
    ASSERT_TRUE(camera.process);
    writePasswordFile("password", m_password);
    const std::string camerasFile = writeCamerasFile(
        QJsonArray{QJsonObject{{"url", QString::fromStdString(camera.url)}, {"user", "admin"},
            {"passwordFile", "password"}, {"name", QString::fromStdString("cam " + hostile)}}});
    // The bytes that must not come out as they are. The first is the start of terminal escape
    // sequences, so finding none of it covers the sequences as a whole.
    const char* const raw[] = {"\x1b", "\x07", "\xe2\x80\xae", "\xe2\x81\xa6"};

    // Both forms of output are tested against the same camera, since they escape in different
    // ways.
    for (const bool json: {false, true})
    {
        SCOPED_TRACE(json ? "--json" : "text");
        // Each round has its own log. The line waited for below would already be in a shared one
        // from the first round.
        const std::string log = dir() + (json ? "/plugin-json.log" : "/plugin-text.log");
        std::vector<std::string> args{"--cameras", camerasFile, "--log", log};
        if (json)
            args.push_back("--json");
        auto host = startHost(args, {});
        ASSERT_TRUE(host);
        ASSERT_TRUE(waitForFile(
            log, [](const std::string& text) { return contains(text, "notification server established"); },
            kWait))
            << readFile(log) << describe("vca-host", *host);
        ASSERT_TRUE(waitForConnections(*camera.process, json ? 2 : 1)) << describe("camera", *camera.process);
        ASSERT_TRUE(camera.process->writeStdin("1\n"));
        ASSERT_TRUE(host->waitForStdoutText(json ? "\"active\":true" : "started  ", kWait))
            << describe("vca-host", *host);
        ASSERT_TRUE(host->sendSignal(SIGINT));
        EXPECT_EQ(host->waitForExit(kExitWait), 0) << describe("vca-host", *host);
        // Both streams are searched, because either may lead to a terminal.
        const std::string printed = host->stdoutText() + host->stderrText();
        for (const char* character: raw)
            EXPECT_FALSE(contains(printed, character)) << "a raw control " << describe("vca-host", *host);
        const std::string escapedName = json
            ? "cam \\u001b]0;owned\\u0007\\u001b[2J\\u202eHall\\u2066"
            : "cam \\x1b]0;owned\\x07\\x1b[2J\\xe2\\x80\\xaeHall\\xe2\\x81\\xa6";
        EXPECT_TRUE(contains(host->stdoutText(), escapedName)) << escapedName << describe("vca-host", *host);
        EXPECT_TRUE(contains(host->stdoutText(), json ? "\\u202eHall" : "\\xe2\\x80\\xaeHall"))
            << "the event's texts" << describe("vca-host", *host);
        if (json)
        {
            // Still JSON: the name reads back as it was written.
            std::string error;
            const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
            ASSERT_EQ(error, "");
            ASSERT_FALSE(lines.empty());
            const QJsonArray perCamera = lines.back().value("perCamera").toArray();
            ASSERT_EQ(perCamera.size(), 1);
            // The escaping belongs to the output form and not to the value: after parsing, the
            // name has its control characters again.
            EXPECT_EQ(textOf(perCamera[0].toObject(), "name"), "cam " + hostile);
        }
    }
}

// A run of one camera without --log keeps the plugin's lines in a private file of the run, not
// between the events; its end names that file, and the events that its stop ended.
TEST_F(HostTest, SingleRunKeepsThePluginsLinesInAFileAndNamesTheEventsItsStopEnded)
{
    Camera camera = startCamera(CameraKind::motionRule, {"--interactive"});
    ASSERT_TRUE(camera.process);
    // Without --log and without --json, so vca-host chooses the log file itself and prints for a
    // reader. startHost has changed into dir(), where that file is created.
    auto host = startHost({"--url", camera.url, "--user", "admin"}, passwordEnvironment());
    ASSERT_TRUE(host);
    ASSERT_TRUE(waitForConnections(*camera.process, 1))
        << describe("camera", *camera.process) << describe("vca-host", *host);
    ASSERT_TRUE(camera.process->writeStdin("1\n"));
    // The signal has to fall between the started and the stopped packet, so it is sent as soon as
    // the event is shown.
    ASSERT_TRUE(host->waitForStdoutText("  started  ", kWait)) << describe("vca-host", *host);
    // Its stopped packet is due 3000 ms after the started one: the stop comes first.
    ASSERT_TRUE(host->sendSignal(SIGINT));
    EXPECT_EQ(host->waitForExit(kExitWait), 0) << describe("vca-host", *host);

    const std::string out = host->stdoutText();
    // The length of "  started  " is 11: two spaces, seven letters, two spaces. The position is
    // therefore that of the first character of the caption.
    const std::size_t started = out.find("  started  ") + 11;
    // Cuts out the text up to the next " (". From "  started  X (y" it takes "X". The caption
    // comes from the output itself, so the check below is that both places name the same event.
    const std::string caption = out.substr(started, out.find(" (", started) - started);
    EXPECT_TRUE(
        contains(out, "Still running at the stop (ended by it, without a stopped packet): " + caption + "."))
        << describe("vca-host", *host);
    EXPECT_FALSE(contains(out + host->stderrText(), "manager.cpp")) << "the plugin's lines were printed";

    const QStringList logs = QDir(m_dir.path()).entryList({"vca-host-*.log"}, QDir::Files);
    // Fatal, because front() needs an element. More than one file would mean that a run leaves
    // several logs.
    ASSERT_EQ(logs.size(), 1) << logs.join(", ").toStdString();
    const std::string log = logs.front().toStdString();
    EXPECT_TRUE(contains(out, "The plugin's log of this run is in ./" + log + "."))
        << describe("vca-host", *host);
    // Shows that the plugin's lines went to the named file, so their absence from the output is no
    // loss.
    EXPECT_TRUE(contains(readFile(dir() + "/" + log), "VCA metadata manager created"));
    struct stat status
    {};
    ASSERT_EQ(::stat((dir() + "/" + log).c_str(), &status), 0);
    // An exact mode, stricter than what the first test asks of a file given with --log, where the
    // group may read.
    EXPECT_EQ(status.st_mode & 0777, 0600U) << "the log names the cameras";
}

// A camera's own text in the plugin's log (here an event type that reads like the plugin's
// reconnection line) is no statement of the plugin: the log figures count only the manager's
// statements, matched right after its print prefix.
TEST_F(HostTest, CameraTextInThePluginsLogIsNotCountedAsAStatement)
{
    // Serves as the event type of the rule, so the camera sends it with each firing and the plugin
    // writes it into its log.
    const std::string lookalike = "Next connection attempt in 30 seconds.";
    Camera camera = startCameraWithRules(
        QJsonArray{QJsonObject{{"number", 1}, {"name", "Trap"}, {"description", "Trap"},
            {"eventType", QString::fromStdString(lookalike)}, {"enabled", true}, {"tcpNotification", false}}},
        {"--interactive"});
    ASSERT_TRUE(camera.process);
    writePasswordFile("password", m_password);
    const std::string camerasFile =
        writeCamerasFile(QJsonArray{QJsonObject{{"url", QString::fromStdString(camera.url)},
            {"user", "admin"}, {"passwordFile", "password"}, {"name", "trap"}}});
    const std::string log = dir() + "/plugin.log";
    auto host = startHost({"--cameras", camerasFile, "--json", "--log", log}, {});
    ASSERT_TRUE(host);
    ASSERT_TRUE(waitForFile(
        log, [](const std::string& text) { return contains(text, "notification server established"); },
        kWait))
        << readFile(log) << describe("vca-host", *host);
    ASSERT_TRUE(waitForConnections(*camera.process, 1)) << describe("camera", *camera.process);
    // More than one firing, so that each copy of the text would count if it were taken for a
    // statement.
    constexpr std::size_t kFired = 3;
    for (std::size_t i = 0; i < kFired; ++i)
        ASSERT_TRUE(camera.process->writeStdin("1\n"));
    // Ties the text to the plugin's line about a message. Waiting for it to appear three times
    // proves that the look-alike is in the log before the counters are checked. Without that, a
    // count of 0 would prove nothing.
    const std::string received = "Message received. Type = " + lookalike;
    ASSERT_TRUE(waitForFile(
        log, [&](const std::string& text) { return countOf(text, received) >= kFired; }, kWait))
        << readFile(log) << describe("camera", *camera.process);
    ASSERT_TRUE(host->sendSignal(SIGINT));
    EXPECT_EQ(host->waitForExit(kExitWait), 0) << describe("vca-host", *host);

    std::string error;
    const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(lines.empty());
    const QJsonObject& summary = lines.back();
    ASSERT_EQ(kindOf(summary), "summary") << describe("vca-host", *host);
    EXPECT_EQ(summary.value("camerasInLog").toInt(), 1) << compactText(summary);
    EXPECT_EQ(summary.value("connected").toInt(), 1) << compactText(summary);
    // Stays 0 although the sentence is in the log at least three times, as it comes from the
    // camera and stands in the middle of a line.
    EXPECT_EQ(summary.value("reconnects").toInt(-1), 0) << compactText(summary) << "\n" << readFile(log);
    EXPECT_GE(summary.value("messages").toInt(), static_cast<int>(kFired)) << compactText(summary);
}

// One bad entry has the whole file refused with status 2, and no camera is started, not even a
// good one ahead of it.
TEST_F(HostTest, BadCamerasFileIsRefusedNamingTheEntry)
{
    // The good entries name this file, so in the cases below just the intended fault is left to be
    // found.
    writePasswordFile("password", m_password);
    ASSERT_EQ(::mkfifo((dir() + "/fifo").c_str(), 0600), 0);
    // A valid entry to start from. Its address is not contacted in these cases, since the file is
    // refused before a start.
    const QJsonObject good{{"url", "http://127.0.0.1:1"}, {"user", "admin"}, {"passwordFile", "password"}};
    struct Case
    {
        const char* reason;
        std::string content; //< The cameras file as written.
        std::vector<std::string> phrases; //< On standard error.
    };
    const auto array = [](const QJsonArray& entries)
    { return QJsonDocument(entries).toJson().toStdString(); };
    // Puts a changed copy behind an untouched entry. insert() replaces a member that is there, as
    // with "url", and adds one that is not, as with "usr". The fault is thus in the second entry,
    // which the messages call entry 2: they count from 1.
    const auto with = [&](const char* key, const QJsonValue& value)
    {
        QJsonObject entry = good;
        entry.insert(key, value);
        return array({good, entry});
    };
    QJsonObject fromVariable = good;
    fromVariable.remove("passwordFile");
    fromVariable.insert("passwordEnv", "VCA_TEST_UNSET_VARIABLE");
    // Without a URL the message needs something else to name the entry by, so this one gets a
    // name.
    QJsonObject noUrl = good;
    noUrl.remove("url");
    noUrl.insert("name", "cam-0002");
    const Case cases[] = {
        {"not JSON", "[{\"url\": ", {"cameras.json is not JSON"}},
        {"an object, not an array", QJsonDocument(good).toJson().toStdString(), {"must hold a JSON array"}},
        {"no camera", "[]", {"holds no camera"}},
        {"an entry that is no object", array({good, 7}), {"entry 2", "not a JSON object"}},
        {"no url, named by its name", array({good, noUrl}), {"entry 2 (cam-0002)", "no \"url\""}},
        {"url not a text", with("url", 80), {"entry 2", "\"url\" is not a text"}},
        {"password file missing", with("passwordFile", "absent"),
            {"entry 2 (http://127.0.0.1:1)", "cannot read the password file", "/absent"}},
        {"password variable not set", array({good, fromVariable}),
            {"entry 2", "VCA_TEST_UNSET_VARIABLE", "not set"}},
        {"two password sources", with("passwordEnv", "VCA_PASSWORD"), {"entry 2", "not both"}},
        {"user not a text", with("user", true), {"entry 2", "\"user\" is not a text"}},
        // A misspelt member would otherwise leave the camera without its user, and a 401 later.
        {"unknown member", with("usr", "admin"), {"entry 2 (http://127.0.0.1:1)", "unknown member \"usr\""}},
        {"url with user information",
            with("url", "http://admin:" + QString::fromStdString(m_password) + "@127.0.0.1:1"),
            {"entry 2 (http://127.0.0.1:1)", "\"url\" holds a user name or password", "\"passwordFile\""}},
        {"url with an invalid port", with("url", "http://127.0.0.1:70000"),
            {"entry 2", "has an invalid port \"70000\""}},
        {"password file a FIFO", with("passwordFile", "fifo"),
            {"entry 2", "fifo is a FIFO: give a regular file"}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        // Opening the stream cuts the file to zero length first, so nothing of the previous case
        // is left behind a shorter text.
        std::ofstream(dir() + "/cameras.json") << c.content;
        // The variable is taken out of the environment, so the case that refers to it does not
        // depend on how the test was started. The short run time bounds the case if the file were
        // accepted by mistake.
        const HostRun run = runHost({"--cameras", dir() + "/cameras.json", "--seconds", "1"},
            {{"VCA_TEST_UNSET_VARIABLE", std::nullopt}});
        EXPECT_EQ(run.status, 2) << c.reason << run.describe();
        for (const std::string& phrase: c.phrases)
            EXPECT_TRUE(contains(run.err, phrase))
                << c.reason << ": \"" << phrase << "\" missing" << run.describe();
        EXPECT_FALSE(contains(run.out + run.err, "Start:")) << c.reason << ": a camera was started";
    }

    const HostRun unreadable = runHost({"--cameras", dir() + "/absent.json"}, {});
    EXPECT_EQ(unreadable.status, 2) << unreadable.describe();
    EXPECT_TRUE(contains(
        unreadable.err, "cannot read the cameras file " + dir() + "/absent.json: No such file or directory"))
        << unreadable.describe();
    // The file itself: a regular file of a bounded size.
    const HostRun fifo = runHost({"--cameras", dir() + "/fifo"}, {});
    EXPECT_EQ(fifo.status, 2) << fifo.describe();
    EXPECT_TRUE(contains(fifo.err, "the cameras file " + dir() + "/fifo is a FIFO")) << fifo.describe();
    // Two brackets around 16777216 spaces are 2 bytes above the limit of 16384 KiB. The content is
    // valid JSON for an empty array, so the message about the size shows that the limit and not
    // the content is the reason.
    std::ofstream(dir() + "/huge.json") << "[" << std::string(16 * 1024 * 1024, ' ') << "]";
    const HostRun huge = runHost({"--cameras", dir() + "/huge.json"}, {});
    EXPECT_EQ(huge.status, 2) << huge.describe();
    EXPECT_TRUE(contains(huge.err, "huge.json is larger than 16384 KiB")) << huge.describe();
    // The combination of options is refused. The cameras file is the one that the last case of the
    // table left.
    const HostRun withUrl =
        runHost({"--cameras", dir() + "/cameras.json", "--url", "http://127.0.0.1:1"}, {});
    EXPECT_EQ(withUrl.status, 2) << withUrl.describe();
    EXPECT_TRUE(contains(withUrl.err, "without --url")) << withUrl.describe();
}

// A start against a camera that never answers can last far longer than anyone waits; the
// signals end the run at once all the same, with the usual end and exit status.
TEST_F(HostTest, StopSignalEndsTheRunWhileAStartHangs)
{
    // Far below the 12-second wait for the first answer's head that the start is held in.
    constexpr auto kPromptEnd = 8s;
    // Used by the last case alone, where it has to start and stop normally beside the hanging
    // camera.
    Camera healthy = startCamera(CameraKind::motionRule);
    ASSERT_TRUE(healthy.process);
    writePasswordFile("password", m_password);

    struct Case
    {
        const char* name;
        bool camerasFile; //< --cameras with the hanging and a healthy camera, else --url
        int signalNumber;
        // Only the device manifest's request for the rules' state is answered (with an error),
        // so that the signal meets startFetchingMetadata itself; else capabilitiesManifest.
        bool duringStart;
    };
    const Case cases[] = {
        {"one camera, SIGINT during its device manifest", false, SIGINT, false},
        {"one camera, SIGTERM during its start", false, SIGTERM, true},
        {"cameras file, SIGTERM during a start", true, SIGTERM, true},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // A new server for each case, so the requests it holds are those of this run and the wait
        // for the first one is not satisfied by an earlier case.
        const SilentServer silent(c.duringStart ? "group=eventprofile.P*.enable " : "");
        ASSERT_NE(silent.port(), 0);
        const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port());
        std::vector<std::string> args{"--json", "--log", dir() + "/plugin.log"};
        if (c.camerasFile)
        {
            args.insert(args.end(),
                {"--cameras",
                    writeCamerasFile(QJsonArray{
                        QJsonObject{{"url", QString::fromStdString(silentUrl)}, {"passwordFile", "password"}},
                        QJsonObject{{"url", QString::fromStdString(healthy.url)}, {"user", "admin"},
                            {"passwordFile", "password"}},
                    })});
        }
        else
        {
            args.insert(args.end(), {"--url", silentUrl, "--user", "admin"});
        }
        auto host = startHost(args, passwordEnvironment());
        ASSERT_TRUE(host);
        // From here on the plugin is waiting for an answer that does not come. A signal sent
        // earlier could end the run before the hanging call and leave the subject of the test out.
        ASSERT_TRUE(silent.waitForHeld(1, kWait)) << "the plugin never asked" << describe("vca-host", *host);
        if (c.camerasFile)
        {
            // Qt writes the members of an object in sorted order, so "error" comes before "kind",
            // and this text belongs to a start line without an error. The hanging camera prints no
            // start line, so it has to be the healthy one.
            ASSERT_TRUE(host->waitForStdoutText("\"error\":0,\"kind\":\"start\"", kWait))
                << "the healthy camera did not start" << describe("vca-host", *host);
        }
        ASSERT_TRUE(host->sendSignal(c.signalNumber));
        // Waits for the short bound and not for kExitWait, since a prompt end is what the test is
        // about.
        const std::optional<int> status = host->waitForExit(kPromptEnd);
        // Separates a run that has not ended from one that ended with another status.
        ASSERT_TRUE(status.has_value())
            << "still running " << kPromptEnd.count() << " s after the signal" << describe("vca-host", *host);
        EXPECT_EQ(status, 1) << "the camera did not start" << describe("vca-host", *host);
        EXPECT_TRUE(contains(host->stderrText() + host->stdoutText(), "still running"))
            << describe("vca-host", *host);

        std::string error;
        const std::vector<QJsonObject> lines = jsonLines(host->stdoutText(), &error);
        EXPECT_EQ(error, "");
        ASSERT_FALSE(lines.empty());
        if (!c.camerasFile)
        {
            // The start never returned: neither its line nor a stop was printed.
            for (const QJsonObject& line: lines)
                EXPECT_TRUE(kindOf(line) == "plugin" || kindOf(line) == "deviceManifest")
                    << compactText(line);
            if (c.duringStart)
            {
                // The device manifest is printed before the start begins. With it as the last line
                // the signal is known to have met the start and not the call before it.
                EXPECT_EQ(kindOf(lines.back()), "deviceManifest") << "the signal came before the start";
            }
            // A run of one camera prints no summary, so the checks below are for the cameras file.
            continue;
        }
        const QJsonObject& summary = lines.back();
        ASSERT_EQ(kindOf(summary), "summary") << describe("vca-host", *host);
        EXPECT_EQ(summary.value("started").toInt(), 1) << compactText(summary);
        EXPECT_EQ(summary.value("unfinished").toInt(), 1) << compactText(summary);
        const QJsonArray failures = summary.value("failures").toArray();
        // The healthy camera must not be listed, and the element read next has to exist.
        ASSERT_EQ(failures.size(), 1) << compactText(summary);
        EXPECT_EQ(textOf(failures[0].toObject(), "camera"), silentUrl);
        EXPECT_EQ(textOf(failures[0].toObject(), "result"), "unfinished");
        // The healthy camera was stopped, its stop line before the summary.
        EXPECT_EQ(kindOf(lines[lines.size() - 2]), "stop") << describe("vca-host", *host);
        EXPECT_EQ(textOf(lines[lines.size() - 2], "camera"), healthy.url);
    }
}

// vca-host hands the plugin any URL, as a server does, and shows a URL without the user and
// password it may carry, on every stream and in the log.
TEST_F(HostTest, UrlsReachThePluginAsGivenAndTheirPasswordIsNeverShown)
{
    // Gives the cases an address where a camera really listens. None of them needs an event from
    // it.
    Camera noRule = startCamera(CameraKind::noEnabledRule);
    ASSERT_TRUE(noRule.process);
    // Another value than the one in VCA_PASSWORD, so that finding it points to the URL as its
    // source.
    const std::string secret = distinctivePassword();
    const std::string hostPort = noRule.url.substr(7);
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string shown; //< Printed where the URL is shown.
    };
    // The first two cases use a port where nobody listens and still end with 0: the question
    // whether the camera is served does not need it to answer. The others are refused with status
    // 2 before a connection.
    const Case cases[] = {
        {"a stream URL",
            {"--manifest", "--url", "rtsp://127.0.0.1:" + std::to_string(m_unusedPort.port()) + "/s1"}, 0,
            "Camera rtsp://127.0.0.1:" + std::to_string(m_unusedPort.port()) + "/s1 is served"},
        {"a device service URL",
            {"--manifest", "--url", "https://127.0.0.1:" + std::to_string(m_unusedPort.port()) + "/onvif"}, 0,
            "Camera https://127.0.0.1:" + std::to_string(m_unusedPort.port()) + "/onvif is served"},
        // Refused, saying how to give them, and never shown.
        {"user and password in the URL",
            {"--url", "http://admin:" + secret + "@" + hostPort, "--seconds", "1"}, 2,
            "the URL http://" + hostPort + " is given with a user name or password"},
        {"user and password in the URL, --check",
            {"--check", "--url", "http://admin:" + secret + "@" + hostPort}, 2,
            "give the URL without them, --user NAME"},
        {"user and password in a stream URL, JSON",
            {"--json", "--url", "rtsp://admin:" + secret + "@" + hostPort, "--seconds", "1"}, 2,
            "the URL rtsp://" + hostPort + " is given with a user name or password"},
    };
    int index = 0;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        const std::string logPath = dir() + "/url" + std::to_string(++index) + ".log";
        std::vector<std::string> args = c.args;
        // Level 7 lets the plugin's lines into the log, so that a URL passed on with its password
        // would show there.
        args.insert(args.end(), {"--log", logPath, "--log-level", "7"});
        const HostRun run = runHost(args, passwordEnvironment());
        EXPECT_EQ(run.status, c.status) << c.name << run.describe();
        // URLs with a scheme other than http must not be refused for that, nor with a message
        // about it in place of the expected one.
        EXPECT_FALSE(contains(run.err, "must be an http")) << c.name << run.describe();
        // Both streams are searched, because the line about a served camera and the error about a
        // refused URL need not be on the same one.
        EXPECT_TRUE(contains(run.out + run.err, c.shown))
            << c.name << ": \"" << c.shown << "\" missing" << run.describe();
        EXPECT_FALSE(contains(run.out + run.err, secret))
            << c.name << ": the URL's password shown" << run.describe();
        EXPECT_FALSE(contains(readFile(logPath), secret)) << c.name << ": the URL's password in the log";
    }
}

// On a terminal the cameras are shown in a table redrawn in place, and the summary follows it.
// Its figures come from the plugin's log, whichever build of the plugin writes it and wherever.
TEST_F(HostTest, CamerasRunOnATerminalDrawsATableInPlace)
{
    Camera healthy = startCamera(CameraKind::motionRule);
    const Camera refusing = startCamera(CameraKind::unreachable);
    ASSERT_TRUE(healthy.process);
    writePasswordFile("password", m_password);
    // The second entry has no name, so its row starts with the bare URL, while the first row shows
    // the name in parentheses behind it.
    const std::string camerasFile = writeCamerasFile(QJsonArray{
        QJsonObject{{"url", QString::fromStdString(healthy.url)}, {"user", "admin"},
            {"passwordFile", "password"}, {"name", "cam-healthy"}},
        QJsonObject{
            {"url", QString::fromStdString(refusing.url)}, {"user", "admin"}, {"passwordFile", "password"}},
    });
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"log file", {"--log", dir() + "/plugin.log"}},
        {"deployed plugin, log on standard error", {}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--cameras", camerasFile};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Standard output is a terminal for this run. With a pipe, as in the other tests, there
        // would be no table to look at.
        auto host = startHost(args, {}, /*stdoutTerminal*/ true);
        ASSERT_TRUE(host);
        // The table's last line counts the cameras by state and the connections.
        ASSERT_TRUE(host->waitForStdoutText("1 started, 1 failed | 1 connected", kWait))
            << describe("vca-host", *host);
        // This sequence erases from the cursor to the end of the screen. It is sent when a table
        // is replaced, so it tells a redrawn table from one printed once.
        ASSERT_TRUE(host->waitForStdoutText("\x1b[J", kWait))
            << "the table was never redrawn" << describe("vca-host", *host);
        ASSERT_TRUE(host->sendSignal(SIGINT));
        // The refusing camera did not start, and the table does not change what that means for the
        // status.
        EXPECT_EQ(host->waitForExit(kExitWait), 1) << describe("vca-host", *host);

        const std::string out = host->stdoutText();
        EXPECT_TRUE(contains(out, "CAMERA")) << out;
        // The URL is escaped because its dots would otherwise match any character. The rest of the
        // row is the state, the duration of the start and whether there is a connection.
        const QRegularExpression healthyRow(
            QRegularExpression::escape(QString::fromStdString(healthy.url + " (cam-healthy)"))
            + R"(\s+started\s+\d+ ms\s+yes\s)");
        EXPECT_TRUE(healthyRow.match(QString::fromStdString(out)).hasMatch()) << out;
        // The dot does not match a newline here, so the reason has to be in the same row as the
        // address and FAILED.
        const QRegularExpression refusingRow(QRegularExpression::escape(QString::fromStdString(refusing.url))
            + R"(\s+FAILED\s.*analytic rules)");
        EXPECT_TRUE(refusingRow.match(QString::fromStdString(out)).hasMatch()) << out;
        // The summary comes after the last table, which was erased for it.
        const std::size_t summary = out.rfind("Summary: 2 cameras");
        ASSERT_NE(summary, std::string::npos) << out;
        // An erase after this position would have removed the summary itself. The wait above made
        // sure that at least one is in the output, so rfind() does not give npos here.
        EXPECT_LT(out.rfind("\x1b[J"), summary) << out;
        EXPECT_FALSE(contains(out.substr(summary), "CAMERA")) << out;
        // Without --log too, where the figures come from the lines that the plugin writes in that
        // case.
        EXPECT_TRUE(contains(out.substr(summary), "From the plugin's log (2 cameras): 1 connected")) << out;
    }
}

} // namespace
} // namespace host_test
