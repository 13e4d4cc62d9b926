/*
 * Starts programs with posix_spawn and gathers their output on background threads, and provides a
 * server that leaves connections unanswered. Each child gets three threads: one reader per output
 * stream and one that waits for its exit. They publish text, end-of-stream flags and exit status
 * under one mutex and signal one condition variable, on which the waiting methods sleep. The child
 * stays a zombie until the destructor reaps it, so its pid cannot pass to another process before
 * then.
 */
#include <vca_test/host_process.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace host_test {

namespace {

// Leaves -1 behind, so a second call, or one for a descriptor that was never opened, does nothing.
void closeFd(int* fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

// Every pipe end is close-on-exec, so that a child started meanwhile keeps no copy of another
// child's pipes (which would hold their end-of-file back); dup2 in the child clears it.
bool makePipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

// Inherited entries named in `changes` are dropped, then those with a value are appended. With A=1
// and B=2 inherited, {A: 3, B: nullopt, C: x} yields A=3 and C=x.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (!changes.contains(name))
            result.push_back(text);
    }
    for (const auto& [name, value]: changes)
    {
        if (value)
            result.push_back(name + "=" + *value);
    }
    return result;
}

// The pointers lead into `texts`, which must stay alive and unmodified until the spawn call
// returns. The final null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text: texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// A pseudo-terminal: the parent's end in fds[0], the child's in fds[1], both close-on-exec.
bool makeTerminal(int fds[2])
{
    fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds[0] < 0)
        return false;
    char name[128];
    // The child's end can be opened only after grantpt and unlockpt. On failure fds[0] stays open,
    // for the caller to close.
    const bool named =
        ::grantpt(fds[0]) == 0 && ::unlockpt(fds[0]) == 0 && ::ptsname_r(fds[0], name, sizeof name) == 0;
    fds[1] = named ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    return fds[1] >= 0;
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
    const std::vector<std::string>& args, const EnvironmentChanges& environment, std::string* error,
    bool stdoutTerminal)
{
    // A write to the stdin pipe of a child that has gone must fail, not end the test program.
    static const bool kPipeSignalIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void) kPipeSignalIgnored;

    // Starting from -1 lets the failure path below close all six, whichever of them were opened.
    int stdinPipe[2] = {-1, -1};
    int stdoutPipe[2] = {-1, -1};
    int stderrPipe[2] = {-1, -1};
    if (!makePipe(stdinPipe) || !(stdoutTerminal ? makeTerminal(stdoutPipe) : makePipe(stdoutPipe))
        || !makePipe(stderrPipe))
    {
        *error = std::string("pipe: ") + std::strerror(errno);
        for (int* fd:
            {&stdinPipe[0], &stdinPipe[1], &stdoutPipe[0], &stdoutPipe[1], &stderrPipe[0], &stderrPipe[1]})
            closeFd(fd);
        return nullptr;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdoutPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stderrPipe[1], STDERR_FILENO);

    // The child starts as from a shell: no blocked signals, and the default action for the
    // signals the tests send or that this program ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signalNumber: {SIGINT, SIGTERM, SIGPIPE, SIGHUP})
        sigaddset(&defaults, signalNumber);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = environmentWith(environment);
    std::vector<char*> argv = pointers(argTexts);
    std::vector<char*> envp = pointers(envTexts);

    pid_t pid = -1;
    // posix_spawn takes the path as it is, without a PATH search, and returns the error number
    // instead of setting errno.
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copies of the child's ends: while it held a writing end, the
    // readers would never see end-of-file.
    closeFd(&stdinPipe[0]);
    closeFd(&stdoutPipe[1]);
    closeFd(&stderrPipe[1]);
    if (result != 0)
    {
        *error = "cannot start " + program + ": " + std::strerror(result);
        closeFd(&stdinPipe[1]);
        closeFd(&stdoutPipe[0]);
        closeFd(&stderrPipe[0]);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, stdinPipe[1], stdoutPipe[0], stderrPipe[0]));
}

// The threads start in the body, once every member they use is initialised. Each output descriptor
// belongs to its reader, which closes it; the stdin end stays with the object.
ChildProcess::ChildProcess(pid_t pid, int stdinFd, int stdoutFd, int stderrFd):
    m_pid(pid),
    m_stdinFd(stdinFd)
{
    m_stdoutReader = std::thread([this, stdoutFd] { readInto(stdoutFd, &m_stdout, &m_stdoutDone); });
    m_stderrReader = std::thread([this, stderrFd] { readInto(stderrFd, &m_stderr, &m_stderrDone); });
    m_waiter = std::thread([this] { awaitExit(); });
}

ChildProcess::~ChildProcess()
{
    {
        // The child is not reaped before the waiter has joined, so its pid cannot have been
        // given to another process here.
        std::lock_guard lock(m_mutex);
        if (!m_exitStatus)
            ::kill(m_pid, SIGKILL);
    }
    // The waiter must finish before waitpid reaps the child, or its waitid could find no child
    // left to report on.
    m_waiter.join();
    ::waitpid(m_pid, nullptr, 0);
    closeFd(&m_stdinFd);
    // The readers return when the writing ends of their streams are closed, which the child's
    // death does for its own copies.
    m_stdoutReader.join();
    m_stderrReader.join();
}

// Reads without the lock and takes it only to append, so callers can look at the text while a read
// blocks. `done` is set after the last append, so whoever sees it set has the whole stream.
void ChildProcess::readInto(int fd, std::string* target, bool* done)
{
    char chunk[4096];
    for (;;)
    {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero is the end of a pipe; a pseudo-terminal on Linux reports EIO instead once the
        // child's end is closed, so an error ends the loop too.
        if (count <= 0)
            break;
        {
            std::lock_guard lock(m_mutex);
            target->append(chunk, static_cast<std::size_t>(count));
        }
        m_changed.notify_all();
    }
    ::close(fd);
    {
        std::lock_guard lock(m_mutex);
        *done = true;
    }
    m_changed.notify_all();
}

void ChildProcess::awaitExit()
{
    siginfo_t info{};
    // WNOWAIT: the child stays a zombie, so its pid stays ours until the destructor reaps it.
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    {
        std::lock_guard lock(m_mutex);
        // An exit with code 3 gives 3; a death by SIGKILL, signal 9, gives -9.
        m_exitStatus = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    }
    m_changed.notify_all();
}

bool ChildProcess::sendSignal(int signalNumber) const
{
    std::lock_guard lock(m_mutex);
    // False once the exit has been recorded. The lock keeps that check and the kill together.
    return !m_exitStatus && ::kill(m_pid, signalNumber) == 0;
}

// Blocks while the pipe is full. The stdin end stays open until the destructor, so the child sees
// no end of input before that.
bool ChildProcess::writeStdin(const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size())
    {
        const ssize_t count = ::write(m_stdinFd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        // A write may take only part: if 4 of 10 bytes went, the next one starts at offset 4 with
        // 6 left.
        written += static_cast<std::size_t>(count);
    }
    return true;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The exit alone is not enough, since output may still sit in the pipes after the child has
    // gone. The status is kept, so a later call returns it again.
    const bool ended = m_changed.wait_for(
        lock, timeout, [this] { return m_exitStatus.has_value() && m_stdoutDone && m_stderrDone; });
    return ended ? m_exitStatus : std::nullopt;
}

std::string ChildProcess::stdoutText() const
{
    std::lock_guard lock(m_mutex);
    return m_stdout;
}

std::string ChildProcess::stderrText() const
{
    std::lock_guard lock(m_mutex);
    return m_stderr;
}

bool ChildProcess::waitForStdout(
    const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // `condition` runs with m_mutex held, so it must not call stdoutText() or another locking
    // method of this object. It is checked at once and after each notification; a child that ends
    // without satisfying it does not cut the wait short.
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_stdout); });
}

bool ChildProcess::waitForStdoutText(const std::string& substring, std::chrono::milliseconds timeout) const
{
    // Searches all the output so far, so text split across two reads is found, and so is text that
    // came before the call.
    return waitForStdout(
        [&](const std::string& text) { return text.find(substring) != std::string::npos; }, timeout);
}

// m_server starts its thread while it is being constructed, so the members that serve() uses have
// to be initialised before it.
SilentServer::SilentServer(std::string answered):
    m_answered(std::move(answered)),
    m_server([this](vca_test::LoopbackServer& server, int connection) { serve(server, connection); })
{
}

void SilentServer::serve(vca_test::LoopbackServer& server, int connection)
{
    // An empty string is found in any line, so without this check every request would be answered.
    if (!m_answered.empty())
    {
        const std::string head = server.readRequestHead(connection, std::chrono::seconds(5));
        // With "/a" as m_answered, "GET /a HTTP/1.1" matches, while "/a" in a later header does
        // not. An empty head, from a silent or closed client, matches nothing and goes on to be
        // held.
        if (head.substr(0, head.find("\r\n")).find(m_answered) != std::string::npos)
        {
            // A complete answer, so that the client has no cause to try again.
            vca_test::LoopbackServer::writeAll(connection,
                "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            vca_test::LoopbackServer::finishAnswer(connection);
            return;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // Counted before holdOpen() blocks, so that waitForHeld() can return while the connection
        // is still open.
        ++m_held;
    }
    m_changed.notify_all();
    server.holdOpen(connection);
}

bool SilentServer::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // m_held never goes down, and connections are served one at a time, so a count of 2 is reached
    // only after the first held connection has ended.
    return m_changed.wait_for(lock, timeout, [&] { return m_held >= count; });
}

std::string buildDirectory()
{
    // A variable that is set but empty counts as unset.
    if (const char* directory = std::getenv("VCA_BUILD_DIR"); directory && *directory)
        return directory;
    // For a program at /b/tests/prog this gives /b. read_symlink throws if the link cannot be
    // read.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

} // namespace host_test
