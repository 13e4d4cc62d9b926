#pragma once

// Programs of the build run as child processes: their output captured through pipes, and
// every child killed and reaped when its owner goes, also when a test fails half-way.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vca_test/loopback_port.h>
#include <vca_test/loopback_server.h>

namespace host_test {

// Variables to set (a value) or to remove (nullopt) in the inherited environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess
{
public:
    // Null with `error` set when the program cannot be started. Standard input is a pipe;
    // standard output a pipe too, or a terminal (a pseudo-terminal read here) when asked.
    static std::unique_ptr<ChildProcess> start(const std::string& program,
        const std::vector<std::string>& args, const EnvironmentChanges& environment, std::string* error,
        bool stdoutTerminal = false);
    ~ChildProcess(); //< SIGKILL when still running; reaps the child and joins the readers.

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool sendSignal(int signalNumber) const;
    bool writeStdin(const std::string& text);

    // The exit code, or minus the signal that ended it, once the child has exited and all of
    // its output is in; nullopt when that has not happened at the time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) const;

    std::string stdoutText() const;
    std::string stderrText() const;
    // Waits until standard output satisfies `condition`; false on time-out.
    bool waitForStdout(
        const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds timeout) const;
    bool waitForStdoutText(const std::string& substring, std::chrono::milliseconds timeout) const;

private:
    ChildProcess(pid_t pid, int stdinFd, int stdoutFd, int stderrFd);
    void readInto(int fd, std::string* target, bool* done);
    void awaitExit();

    pid_t m_pid;
    int m_stdinFd;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_stdout;
    std::string m_stderr;
    bool m_stdoutDone = false;
    bool m_stderrDone = false;
    std::optional<int> m_exitStatus;
    std::thread m_stdoutReader;
    std::thread m_stderrReader;
    std::thread m_waiter;
};

// A loopback port on which nobody accepts: bound, never listening, for as long as it lives,
// so that no other program can take it meanwhile.
class UnusedPort: public vca_test::LoopbackPort
{
public:
    UnusedPort():
        LoopbackPort(/*listening*/ false)
    {
    }
};

// A loopback server that accepts connections and never answers: a camera whose CGI hangs.
// Only requests whose first line holds `answered` (when not empty) get an answer, "500
// Internal Server Error"; every other connection is held unanswered until the client closes it
// or the server goes, and those that come meanwhile wait, unaccepted, behind it.
class SilentServer
{
public:
    explicit SilentServer(std::string answered = {});
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return m_server.port(); }
    // Waits until `count` connections are held unanswered; false on time-out.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void serve(vca_test::LoopbackServer& server, int connection);

    std::string m_answered;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::size_t m_held = 0;
    vca_test::LoopbackServer m_server; //< Last: its thread goes before what its sessions use.
};

// The build directory: $VCA_BUILD_DIR, else the parent of this test program's directory.
std::string buildDirectory();

} // namespace host_test
