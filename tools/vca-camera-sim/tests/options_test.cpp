// The program's command line: bad values are named in the message, and the program itself
// exits with status 2 for them (1 when the farm does not fit the descriptor limit).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "options.h"

namespace vca_sim::cli {
namespace {

using namespace std::chrono_literals;

// Puts the program's name in front of `args`, as a shell would, and passes a count that includes
// it. The array has 16 places and std::copy checks no bounds, so a row may hold at most 15
// arguments. Places left over are null pointers.
std::optional<Options> parse(const std::vector<const char*>& args, std::string* error)
{
    const char* argv[16] = {"vca-camera-sim"};
    std::copy(args.begin(), args.end(), argv + 1);
    return parseOptions(static_cast<int>(args.size() + 1), argv, error);
}

// Each row must fail in the parser itself, before any settings are combined. The rows look for a
// part of the message, so its wording may change around that part.
TEST(SimOptions, BadValuesAreNamed)
{
    struct Case
    {
        const char* why;
        std::vector<const char*> args;
        const char* error; //< Part of the error text.
    };
    const Case cases[] = {
        {"unknown option", {"--scenery"}, "unknown option --scenery"},
        {"value missing at the end", {"--config"}, "--config needs a value"},
        {"port over 65535", {"--http-port", "65536"},
            "--http-port needs a port from 0 to 65535, not \"65536\""},
        {"port with a sign", {"--notification-port", "-1"}, "not \"-1\""},
        {"port with trailing text", {"--http-port", "80x"}, "not \"80x\""},
        {"unknown scheme", {"--auth", "ntlm"}, "--auth must be none, basic or digest"},
        {"no cameras", {"--cameras", "0"}, "--cameras needs a number of cameras from 1"},
        {"cameras not a number", {"--cameras", "many"}, "not \"many\""},
        {"too many I/O threads", {"--io-threads", "1000"}, "--io-threads needs a number of threads"},
        {"base port 0", {"--base-port", "0"}, "--base-port needs a port from 1"},
        {"negative delay", {"--slow-delay", "-5"}, "--slow-delay needs milliseconds"},
        {"empty cameras file", {"--cameras-file", ""}, "--cameras-file needs a path"},
        {"bad fault mix", {"--faults", "refuse=lots"}, "--faults: fault \"refuse\" needs a number"},
        {"a password on the command line", {"--password", "x"}, "not taken on the command line"},
    };
    for (const auto& c: cases)
    {
        // A fresh string for each row, so that a message left by the row before cannot satisfy
        // this one.
        std::string error;
        EXPECT_FALSE(parse(c.args, &error)) << c.why;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.why << ": " << error;
    }
}

// Checks in two stages: every row must parse, and only then does farmSettings() join the options
// with the file's settings and judge the combination. A row that fails to parse therefore belongs
// in BadValuesAreNamed.
TEST(SimOptions, FarmSettingsFitTogether)
{
    struct Case
    {
        const char* why;
        std::vector<const char*> args;
        // What a configuration file would have set; {} stands for a file that asks for no farm.
        FarmSettings fromFile;
        const char* error; //< Part of the error text; null when the settings are good.
        // Compared only in the good rows; 0 means that no farm results.
        int cameras = 0;
    };
    // A file that asks for a farm by itself. With `--cameras 7` the count of 5 gives way, while
    // the cameras file still comes from here; without one the farm would be refused.
    FarmSettings fileFarm;
    fileFarm.cameras = 5;
    fileFarm.camerasFile = "from-file.json";
    // The numbers in two messages follow from the rows. 100 cameras from port 65400 take two ports
    // each, so the last is 65400 + 200 - 1 = 65599, beyond 65535. The mix `refuse=2,slow=1` adds
    // up to 3 faulty cameras where the farm has 2.
    const Case cases[] = {
        {"one camera", {"--scene"}, {}, nullptr, 0},
        {"a farm", {"--cameras", "3", "--cameras-file", "c.json", "--faults", "refuse=1"}, {}, nullptr, 3},
        {"the file's farm", {}, fileFarm, nullptr, 5},
        {"the option over the file's", {"--cameras", "7"}, fileFarm, nullptr, 7},
        {"farm options without a farm", {"--faults", "refuse=1"}, {}, "give --cameras N too"},
        {"a farm without a cameras file", {"--cameras", "3"}, {}, "needs --cameras-file"},
        {"a farm with a fixed port", {"--cameras", "3", "--cameras-file", "c", "--http-port", "80"}, {},
            "--base-port"},
        {"a farm, interactive", {"--cameras", "3", "--cameras-file", "c", "--interactive"}, {},
            "--interactive"},
        {"ports beyond 65535", {"--cameras", "100", "--cameras-file", "c", "--base-port", "65400"}, {},
            "need ports up to 65599"},
        {"a farm with --password-file", {"--cameras", "2", "--cameras-file", "c", "--password-file", "p"}, {},
            "password files beside its cameras file"},
        {"more faults than cameras", {"--cameras", "2", "--cameras-file", "c", "--faults", "refuse=2,slow=1"},
            {}, "asks for 3 faulty cameras"},
    };
    for (const auto& c: cases)
    {
        std::string error;
        const auto options = parse(c.args, &error);
        // Must be an ASSERT, because the next step dereferences the options. It leaves the whole
        // test, so later rows do not run.
        ASSERT_TRUE(options) << c.why << ": " << error;
        const auto settings = farmSettings(*options, c.fromFile, &error);
        if (!c.error)
        {
            ASSERT_TRUE(settings) << c.why << ": " << error;
            EXPECT_EQ(settings->cameras, c.cameras) << c.why;
            // Also keeps the null `error` away from find() below, which needs a real string.
            continue;
        }
        EXPECT_FALSE(settings) << c.why;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.why << ": " << error;
    }
}

// What is left of a finished run. The status is also -1 when the program died from a signal or
// when no pipe could be made.
struct ProgramRun
{
    int status = -1; //< Exit status, or -1 when it did not end in time.
    std::string err;
};

// Runs the program with `args` and (when > 0) a descriptor limit; bounded in total.
ProgramRun runProgram(const std::vector<std::string>& args, rlim_t descriptorLimit = 0)
{
    // O_CLOEXEC closes both original descriptors at the exec, while the copies made by dup2() do
    // not carry the flag and stay open. The child then holds the pipe only as its standard error,
    // so the end of the program shows here as end of file.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    // Built before the fork, so that the child allocates nothing. The pointers lead into `args`,
    // which must stay unchanged until the exec; the casts only satisfy the signature of execv().
    std::vector<char*> argv{const_cast<char*>(VCA_CAMERA_SIM_PROGRAM)};
    for (const auto& a: args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv() finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The child only redirects, limits itself and executes. If execv() returns, it failed, and
    // _exit() leaves without running the test process's exit handlers or flushing its buffers a
    // second time. Status 127 differs from the 0, 1 and 2 that the tests expect.
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDERR_FILENO);
        // Standard output is dropped, so `err` holds nothing but the error stream.
        const int nowhere = ::open("/dev/null", O_WRONLY);
        ::dup2(nowhere, STDOUT_FILENO);
        if (descriptorLimit > 0)
        {
            // Sets the soft and the hard limit alike, so that an unprivileged program cannot raise
            // its limit again. It is done in the child, survives the exec and leaves the test
            // process's own limit alone.
            const rlimit limit{descriptorLimit, descriptorLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ProgramRun run;
    // One deadline for the whole run: a program that keeps writing a little does not gain time
    // with each read.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pipeFds[0], POLLIN, 0};
        // A poll result of 0 is a time-out and -1 an error; both end the run by force. Without the
        // kill, the waitpid() below could block for good.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        {
            ::kill(pid, SIGKILL);
            break;
        }
        char chunk[1024];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        // 0 is the end of the stream, normally because the program has exited. There is no kill on
        // this path; waitpid() then collects the program's own status.
        if (n <= 0)
            break;
        run.err.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A killed program did not exit by itself, so WIFEXITED is false and the status becomes -1,
    // which no test takes for a success.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Takes the same kinds of mistakes through the real program, to see that they reach the exit
// status and standard error.
TEST(SimProgram, BadUsageExitsWithStatus2)
{
    // Not all of these are parse errors: `--faults refuse=1` parses well and is refused only
    // because no farm is asked for. Both kinds must end with the same status and the same hint.
    const std::vector<std::vector<std::string>> cases = {
        {"--cameras", "-3"},
        {"--http-port", "99999"},
        {"--auth", "kerberos"},
        {"--faults", "refuse=1"},
        {"--cameras", "2", "--cameras-file", "c.json", "--faults", "melt=1"},
        {"--no-such-option"},
    };
    for (const auto& args: cases)
    {
        const ProgramRun run = runProgram(args);
        EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
        EXPECT_NE(run.err.find("vca-camera-sim: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("(see --help)"), std::string::npos) << run.err;
    }
    // Asking for the help is no mistake, so it must not share status 2.
    EXPECT_EQ(runProgram({"--help"}).status, 0);
}

// The expected figures agree with 4 descriptors for each camera and 64 besides: 1000 * 4 + 64 =
// 4064, and a limit of 256 leaves (256 - 64) / 4 = 48 cameras. If the need per camera changes,
// both numbers in the text change with it.
TEST(SimProgram, FarmOverTheDescriptorLimitSaysHowManyFit)
{
    const ProgramRun run =
        runProgram({"--cameras", "1000", "--cameras-file", ::testing::TempDir() + "never.json"}, 256);
    // Status 1, not 2: the command line is in order, and it is the process's limit that stops the
    // farm.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(
                  "1000 cameras need about 4064 descriptors, but this process may open 256: 48 cameras fit"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("--base-port"), std::string::npos) << run.err;
}

// `started` and `status` are separate because a camera may start well and still fail to stop in
// time; it then has started = true and status -1.
struct CameraRun
{
    bool started = false; //< It printed its start-up lines.
    int status = -1;
    std::string out; //< Standard output and standard error, as a log of it would hold.
};

// Runs one camera until its start-up lines are out, then stops it with SIGTERM; bounded.
CameraRun runCameraUntilStarted(const std::vector<std::string>& args)
{
    CameraRun run;
    // As in runProgram(), but both output streams go into the one pipe, so a password printed on
    // either of them is caught.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return run;
    std::vector<char*> argv{const_cast<char*>(VCA_CAMERA_SIM_PROGRAM)};
    for (const auto& a: args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The awaited text stays in `out`, so without this flag SIGTERM would be sent again on every
    // pass.
    bool signalled = false;
    while (true)
    {
        // Searches all the output so far rather than the last chunk, as a read may end in the
        // middle of the text. After the signal the loop reads on to end of file, which also
        // gathers what the camera prints while stopping and keeps it from blocking on a full pipe.
        if (!signalled && run.out.find("Ctrl-C stops") != std::string::npos)
        {
            run.started = true;
            ::kill(pid, SIGTERM);
            signalled = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pipeFds[0], POLLIN, 0};
        // The 30 seconds cover starting and stopping together. A camera that ignores SIGTERM ends
        // here by SIGKILL and is reported with status -1.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        {
            ::kill(pid, SIGKILL);
            break;
        }
        char chunk[1024];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        run.out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The line comes without its line feed, so its length is that of the password alone. A file that
// is missing or empty gives an empty string.
std::string firstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// What the program prints is often kept as a log file (the demo keeps camera.log): it names
// where the password is, never the password; the file that holds it is its owner's only.
TEST(SimProgram, NeverPrintsThePasswordAndKeepsItInAPrivateFile)
{
    // The process id keeps test processes that run at the same time out of each other's files.
    const std::string dir = ::testing::TempDir() + "vca_sim_password_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string onlyPort = dir + "/only-port.json";
    // The temporary stream closes at the end of the statement, so the content is on file before a
    // camera is started.
    std::ofstream(onlyPort) << R"({"httpPort": 0})";
    const std::string withPassword = dir + "/with-password.json";
    {
        std::ofstream(withPassword) << R"({"password": "Given-Pw-71c3"})";
        std::filesystem::permissions(
            withPassword, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const std::string written = dir + "/written-password";
    // A file that was there before, readable by all: it must end up private.
    std::ofstream(dir + "/stale-password") << "old\n";
    // The mode is set outright, because the mode of a newly created file depends on the umask. The
    // row with this file thus starts from one that others can read.
    std::filesystem::permissions(dir + "/stale-password", std::filesystem::perms(0644));

    struct Case
    {
        const char* why;
        std::vector<std::string> args;
        std::string passwordFile; //< Where the password must be; empty: in the file named by the output.
        std::string password; //< Expected password; empty: a generated one.
    };
    // The rows cover a generated and a configured password, each with a named file, and a
    // generated one without any. An empty `passwordFile` selects the second branch of the checks
    // below.
    const Case cases[] = {
        {"generated, no file named", {"--config", onlyPort}, "", ""},
        {"generated, --password-file", {"--config", onlyPort, "--password-file", written}, written, ""},
        {"from the configuration, --password-file over a stale file",
            {"--config", withPassword, "--password-file", dir + "/stale-password"}, dir + "/stale-password",
            "Given-Pw-71c3"},
        {"no file at all", {}, "", ""},
    };
    for (const Case& c: cases)
    {
        const CameraRun run = runCameraUntilStarted(c.args);
        ASSERT_TRUE(run.started) << c.why << ": " << run.out;
        // Shows that the camera handles SIGTERM and exits normally; death by the signal would give
        // -1.
        EXPECT_EQ(run.status, 0) << c.why << ": " << run.out;
        // Defaults of a camera without a file, also when a file names only its port.
        EXPECT_NE(run.out.find("authentication:      digest, user \"admin\""), std::string::npos)
            << c.why << ": " << run.out;
        EXPECT_NE(run.out.find("rule 3 \"Face Detection\" type fd: disabled"), std::string::npos)
            << c.why << ": " << run.out;

        const auto at = run.out.find("password in ");
        // The cut below counts from `at`, so it makes no sense when the text was not found.
        ASSERT_NE(at, std::string::npos) << c.why << ": " << run.out;
        // Cuts out the path between "password in ", which is 12 characters long, and " (mode
        // 0600". With the first text at 100 and the second at 140, it takes 140 - 100 - 12 = 28
        // characters from 112.
        const std::string named = run.out.substr(at + 12, run.out.find(" (mode 0600", at) - at - 12);
        if (!c.passwordFile.empty())
        {
            EXPECT_EQ(named, c.passwordFile) << c.why;
            struct stat status
            {};
            ASSERT_EQ(::stat(c.passwordFile.c_str(), &status), 0) << c.why;
            // The mask drops the file type bits that st_mode also carries.
            EXPECT_EQ(status.st_mode & 0777, 0600u) << c.why;
            const std::string password = firstLine(c.passwordFile);
            // A generated password has 16 characters, a configured one its own length. For the
            // stale file this also shows that the old first line has been replaced.
            EXPECT_EQ(password.size(), c.password.empty() ? 16u : c.password.size()) << c.why;
            if (!c.password.empty())
            {
                EXPECT_EQ(password, c.password) << c.why;
            }
            // An unreadable file would give an empty password, which find() locates at once, so
            // this check then fails instead of passing by accident.
            EXPECT_EQ(run.out.find(password), std::string::npos) << c.why << ": the password is printed";
        }
        else
        {
            // The generated password's own directory is gone with the camera.
            EXPECT_FALSE(std::filesystem::exists(named)) << c.why << ": " << named << " left behind";
            EXPECT_NE(named.find("/vca-camera-sim-"), std::string::npos) << c.why << ": " << named;
        }
    }
    std::filesystem::remove_all(dir);
}

// A generated password's file while the camera runs: private, and the password is not printed.
TEST(SimProgram, TheGeneratedPasswordFileIsPrivateWhileTheCameraRuns)
{
    // TMPDIR points the camera to this directory, which is empty at first, so whatever file turns
    // up in it was made by the camera.
    const std::string dir = ::testing::TempDir() + "vca_sim_private_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    // Only standard output goes to the pipe here; standard error remains that of the test.
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::setenv("TMPDIR", dir.c_str(), 1);
        // No options at all, which makes the camera generate its password.
        const char* argv[] = {VCA_CAMERA_SIM_PROGRAM, nullptr};
        ::execv(argv[0], const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits in steps of at most a second and looks at the deadline after each, so a quiet camera
    // may overrun the 30 seconds by one step. Missing the start-up text is no failure yet; the
    // checks below show it.
    while (out.find("Ctrl-C stops") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        char chunk[1024];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::filesystem::path> files;
    // Must run before SIGTERM, since a stopping camera removes its password file. It is recursive
    // because the file lies in a directory of its own.
    for (const auto& entry: std::filesystem::recursive_directory_iterator(dir))
    {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    struct stat fileStatus
    {};
    struct stat directoryStatus
    {};
    // The results are kept for later instead of asserted here: a failing ASSERT would leave the
    // test with the camera still running. The size is tested first, so files[0] is touched only
    // when it exists.
    const bool statted = files.size() == 1 && ::stat(files[0].c_str(), &fileStatus) == 0
        && ::stat(files[0].parent_path().c_str(), &directoryStatus) == 0;
    const std::string password = files.size() == 1 ? firstLine(files[0]) : std::string();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);

    // From here on the camera has been stopped and reaped and the pipe is closed, so an ASSERT may
    // leave the test.
    ASSERT_EQ(files.size(), 1u) << out;
    ASSERT_TRUE(statted);
    EXPECT_NE(out.find("password in " + files[0].string()), std::string::npos) << out;
    EXPECT_EQ(fileStatus.st_mode & 0777, 0600u);
    // The directory must be closed to others as well as the file in it.
    EXPECT_EQ(directoryStatus.st_mode & 0777, 0700u);
    EXPECT_EQ(password.size(), 16u);
    EXPECT_EQ(out.find(password), std::string::npos) << "the password is printed: " << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // `files` still holds the path seen during the run, which must now lead nowhere.
    EXPECT_FALSE(std::filesystem::exists(files[0])) << "left behind after the stop";
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vca_sim::cli
