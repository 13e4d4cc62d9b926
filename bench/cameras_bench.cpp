// Many cameras in one process: the built plugin with one manager per camera of a farm, against
// plain Asio sockets on as many threads as the plugin's I/O threads, reading the same farm in
// the same run (one after the other, each in a process of its own). For each N: time until
// every notification connection is established, memory and descriptors per camera, I/O
// threads, and the process's CPU while the farm sends heartbeats only and while it sends
// 1 message per second per camera, each as CPU per message received.
//
// cameras_bench --counts 100,1000,10000 [--farm PROGRAM] [--per-farm N] [--base-port P] [--idle S] [--loaded
// S] [--rounds R]
//     starts the farm processes itself (PROGRAM: the stand-in bench-farm beside this program by
//     default; several processes of at most --per-farm cameras each, as one process runs out of
//     descriptors; camera i of a run on ports P+2i and P+2i+1 with --base-port, which keeps
//     the farm out of the system's ephemeral range), then measures R rounds (default 3) of the
//     plugin and plain Asio against the same farm, alternating which goes first, with windows of
//     S seconds (default 60 idle, 60 loaded); each round's ratios, then their median and range;
//     Any other PROGRAM is taken for the simulator's farm (vca-camera-sim --cameras N
//     --cameras-file PATH), measured idle only, as below;
// cameras_bench --cameras-file FILE [--idle S]
//     measures against a farm already running (heartbeats only; the messages are counted at
//     one heartbeat per camera every 13 s, as the farm cannot be asked).
// Internal: cameras_bench --child plugin|asio --cameras-file FILE [--threads N]

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrl>

#include <asio.hpp>
#include <curl/curl.h>

#include "bench_support.h"

// Handed on to the spawned processes, which need it because they read the cameras file themselves
// and may look passwords up in environment variables.
extern char** environ;

namespace {

using namespace bench;
using namespace std::chrono_literals;

// Stands in for a message count when the farm cannot be asked: 1300 cameras are taken to send 100
// messages per second.
constexpr double kHeartbeatPeriodSeconds = 13;

struct CameraEntry
{
    std::string url;
    std::string user;
    std::string password;
};

// Runs in the measured process and, for a farm that is already running, also in the parent for the
// camera count. A file that cannot be opened ends the process; content that is not a JSON array
// gives an empty list.
std::vector<CameraEntry> readCamerasFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
    {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<CameraEntry> cameras;
    for (const auto& value: QJsonDocument::fromJson(file.readAll()).array())
    {
        const QJsonObject object = value.toObject();
        CameraEntry entry;
        entry.url = object.value("url").toString().toStdString();
        entry.user = object.value("user").toString().toStdString();
        // A password file wins over an environment variable. Just its first line is taken, so the
        // line end does not become part of the password. With neither source the password stays
        // empty.
        if (object.contains("passwordFile"))
        {
            std::ifstream passwordFile(object.value("passwordFile").toString().toStdString());
            std::getline(passwordFile, entry.password);
        }
        else if (const char* password =
                     std::getenv(object.value("passwordEnv").toString().toStdString().c_str()))
        {
            entry.password = password;
        }
        // notificationPort() appends its path directly to the URL, so the slash has to be there.
        if (!entry.url.empty() && entry.url.back() != '/')
            entry.url += '/';
        cameras.push_back(entry);
    }
    return cameras;
}

// --- The process's own figures.

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // statm counts in pages and its second field is the resident part: with 4096-byte pages, 1000
    // pages are 4000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Walks the open descriptors once and yields two results: the inodes of those that are sockets
// and, if asked for, the number of descriptors. A socket's link reads "socket:[12345]"; files and
// pipes fail the pattern and are merely counted.
std::set<unsigned long> socketInodes(int* descriptors)
{
    std::set<unsigned long> inodes;
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            ++count;
            char target[64];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink does not terminate the text, so one byte is held back for the zero written
            // below.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0)
            {
                target[n] = '\0';
                unsigned long inode = 0;
                if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
                    inodes.insert(inode);
            }
        }
        ::closedir(dir);
    }
    if (descriptors)
        *descriptors = count - 1; //< Without the directory's own.
    return inodes;
}

int descriptorCount()
{
    int count = 0;
    socketInodes(&count);
    return count;
}

int threadCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task"))
    {
        // The task directory has one entry per thread, the main thread included; names starting
        // with a dot are not threads.
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Established TCP connections of this process.
int establishedCount()
{
    // /proc/net/tcp lists the sockets of other processes too and names no owner, so the process's
    // own inodes are collected first and used as the filter.
    const std::set<unsigned long> mine = socketInodes(nullptr);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // Drops the column headings.
    std::getline(tcp, line);
    int count = 0;
    while (std::getline(tcp, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
            >> inode;
        // State 01 is an established connection; sockets still connecting or already closing are
        // not counted.
        if (state == "01" && mine.count(inode))
            ++count;
    }
    return count;
}

// --- The measured processes. They print one line per step and wait for the parent's commands.

struct Baseline
{
    long residentKiB = 0;
    int descriptors = 0;
    int threads = 0;
};

// Taken once before the cameras exist and once after they are connected. The parent divides the
// differences by the number of cameras, so whatever exists before the first call is not charged to
// them.
Baseline figures()
{
    return {residentKiB(), descriptorCount(), threadCount()};
}

// The child's half of the measuring protocol. "measure S" is answered with one line: CPU seconds,
// real seconds, packets in the window and resident KiB. "quit" or the end of the input leaves the
// loop, so a child also ends when its parent dies. Other lines get no answer, and a parent waiting
// for one would hang.
void commandLoop(const std::function<std::uint64_t()>& packets)
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line.rfind("measure ", 0) == 0)
        {
            // The number starts after the eight characters of "measure ".
            const double seconds = std::atof(line.c_str() + 8);
            const double cpu0 = processCpuSeconds();
            const std::uint64_t packets0 = packets();
            const Clock::time_point t0 = Clock::now();
            // This thread sleeps through the window, so the CPU time measured is practically that
            // of the I/O threads.
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            // The sleep may overrun, so the real length is reported and the parent divides by
            // that, not by the seconds it asked for.
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("cpu %.6f %.6f %llu %ld\n", processCpuSeconds() - cpu0, wall,
                static_cast<unsigned long long>(packets() - packets0), residentKiB());
        }
        else if (line == "quit")
        {
            break;
        }
        std::fflush(stdout);
    }
}

// Tells the parent when the starts began (the monotonic clock is the machine's) and returns its
// answer: "ready" when it has seen every connection at the farm, "poll" when this process must
// find out itself.
std::string reportStarted(Clock::time_point t0, double startSeconds, int failed)
{
    // The raw tick count is sent because the parent subtracts it from its own clock reading, which
    // it treats as nanoseconds.
    std::printf("started %lld %.3f %d\n", static_cast<long long>(t0.time_since_epoch().count()), startSeconds,
        failed);
    std::fflush(stdout);
    std::string answer;
    std::getline(std::cin, answer);
    return answer;
}

// Creates the managers, starts them from several threads, reports to the parent, waits for the
// connections if told to, and then serves measure commands until the end. The two "figures"
// readings bracket exactly the part that grows with the number of cameras.
int pluginChild(const std::vector<CameraEntry>& cameras)
{
    PluginHost host;
    CountingHandler handler;
    // Taken after the plugin is loaded and before the first manager is made, so the loading is
    // left out of the cost per camera while the managers are in it.
    const Baseline before = figures();
    std::vector<vek::sdk::metadata::CameraManager*> managers;
    managers.reserve(cameras.size());
    for (const CameraEntry& camera: cameras)
        managers.push_back(host.obtainManager(camera.url, camera.user, camera.password));

    // Started from a few host threads, as a server does.
    constexpr int kHostThreads = 8;
    std::atomic<int> failed{0};
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> starters;
    starters.reserve(kHostThreads);
    for (int t = 0; t < kHostThreads; ++t)
    {
        // `t` is captured by value because the loop goes on changing it; the other variables
        // outlive the threads, which are joined below.
        starters.emplace_back(
            [&, t]
            {
                // Each thread takes every eighth manager: with 20 managers, thread 3 starts 3, 11
                // and 19. The shares do not overlap and the vector is no longer changed, so no
                // lock is needed.
                for (std::size_t i = static_cast<std::size_t>(t); i < managers.size(); i += kHostThreads)
                {
                    if (PluginHost::startAll(managers[i], &handler) != 0)
                        ++failed;
                }
            });
    }
    // Joined before the second reading, so the starters do not show up in the thread count that
    // run() passes on to the plain reader.
    for (auto& starter: starters)
        starter.join();
    const double started = std::chrono::duration<double>(Clock::now() - t0).count();
    const int expected = static_cast<int>(managers.size()) - failed;
    double connected = 0;
    // On "ready" `connected` stays 0, and the parent puts the time it saw at the farm in its
    // place.
    if (reportStarted(t0, started, failed) == "poll")
    {
        // Reading /proc/net/tcp costs the kernel a walk of every socket of the machine
        // (0.3 s with 135000 of them): only when the farm cannot tell.
        while (establishedCount() < expected && Clock::now() - t0 < 300s)
            std::this_thread::sleep_for(50ms);
        connected = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Must come after the wait, so that the connections' descriptors and memory are included.
    const Baseline after = figures();
    std::printf("connected %.3f %.3f %d %ld %ld %d %d %d %d\n", connected, started, failed.load(),
        before.residentKiB, after.residentKiB, before.descriptors, after.descriptors, before.threads,
        after.threads);
    std::fflush(stdout);
    // Started and stopped packets are counted apart by the handler; their sum is what arrived.
    commandLoop([&handler] { return handler.started.load() + handler.stopped.load(); });
    // _Exit does not flush stdio, so whatever is still buffered has to go out here.
    std::fflush(stdout);
    std::_Exit(0); //< Stopping thousands of managers one by one is not what is measured.
}

// The notification port as the CGI answers it.
std::uint16_t notificationPort(CURL* curl, const CameraEntry& camera)
{
    // Asks the camera's CGI and returns the number after the first '='. A failed request or a
    // reply without '=' gives 0, which asioChild() treats as a camera that failed.
    std::string body;
    const std::string url =
        camera.url + "nvc-cgi/admin/param.fcgi?action=list&group=Event.Notify.tcp.listenport";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Lets curl pick a scheme from those the camera offers, at the price of a first request that
    // is turned down.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    curl_easy_setopt(curl, CURLOPT_USERNAME, camera.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, camera.password.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes
    // variable arguments and would not convert a closure object by itself.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t count, void* target)
        {
            static_cast<std::string*>(target)->append(data, size * count);
            // Any other number would make curl abort the transfer.
            return size * count;
        });
    if (curl_easy_perform(curl) != CURLE_OK)
        return 0;
    const auto equals = body.find('=');
    return equals == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(body.c_str() + equals + 1));
}

// A plain reader of one connection: read_some of 4096 bytes, memchr of every line feed.
class PlainReader
{
public:
    // The two counters are shared by the readers of all contexts, hence atomic references. The
    // handlers capture `this`, so a reader must stay at its address while its context runs;
    // asioChild() keeps each one behind a unique_ptr for that reason.
    PlainReader(asio::io_context& context, std::atomic<int>& connected, std::atomic<int>& refused):
        m_socket(context),
        m_connected(connected),
        m_refused(refused)
    {
    }

    void start(std::uint16_t port)
    {
        m_socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
            [this](const std::error_code& error)
            {
                if (error)
                {
                    // Counted apart from `m_connected`, so that asioChild() can tell when every
                    // attempt has been decided, whether it worked or not.
                    ++m_refused;
                    return;
                }
                ++m_connected;
                read();
            });
    }

    std::size_t lineFeeds() const { return m_lineFeeds; }

private:
    // One read is outstanding at a time: the handler finishes with the buffer before it asks for
    // more, so the buffer can be reused. An error or the end of the stream breaks the chain, and
    // the reader falls silent.
    void read()
    {
        m_socket.async_read_some(asio::buffer(m_buffer),
            [this](const std::error_code& error, std::size_t n)
            {
                if (error)
                    return;
                const char* p = m_buffer;
                const char* const end = m_buffer + n;
                // For "a\nb\n" the hits are at 1 and 3. After the last one `p` equals `end`,
                // memchr gets a length of 0 and returns null, which ends the loop.
                while (
                    (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))))
                {
                    ++m_lineFeeds;
                    ++p;
                }
                read();
            });
    }

    asio::ip::tcp::socket m_socket;
    std::atomic<int>& m_connected;
    std::atomic<int>& m_refused;
    // Part of the object, so at least 4 KiB of the plain reader's memory per camera is this
    // buffer.
    char m_buffer[4096];
    // Not atomic: the handlers of one reader run on the single thread of its context.
    std::size_t m_lineFeeds = 0;
};

// The yardstick for the plugin: finds the notification ports, connects one plain reader per camera
// on the given number of threads, and then speaks the same protocol as pluginChild(). `threads`
// must be at least 1, as cameras are spread over the contexts by remainder.
int asioChild(const std::vector<CameraEntry>& cameras, int threads)
{
    // Done before the lookup threads exist, because curl's global setup is not guaranteed to be
    // thread-safe.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Full size from the start, so the lookup threads write to separate elements and nothing moves
    // under them.
    std::vector<std::uint16_t> ports(cameras.size());
    {
        std::vector<std::thread> lookups;
        lookups.reserve(8);
        for (int t = 0; t < 8; ++t)
        {
            lookups.emplace_back(
                [&, t]
                {
                    // A curl handle may not be used by two threads at once, so each thread has its
                    // own and reuses it for its share of the cameras.
                    CURL* curl = curl_easy_init();
                    for (std::size_t i = static_cast<std::size_t>(t); i < cameras.size(); i += 8)
                        ports[i] = notificationPort(curl, cameras[i]);
                    curl_easy_cleanup(curl);
                });
        }
        for (auto& lookup: lookups)
            lookup.join();
    }

    // After the lookups, whose threads have ended by now, so that finding the ports is not charged
    // to the connections.
    const Baseline before = figures();
    // One context per thread; the hint of 1 tells Asio that a single thread will run it. They are
    // held by pointer because an io_context can be neither copied nor moved.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    contexts.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t)
        contexts.push_back(std::make_unique<asio::io_context>(1));
    std::atomic<int> connected{0};
    std::atomic<int> refused{0};
    std::vector<std::unique_ptr<PlainReader>> readers;
    int failed = 0;
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < cameras.size(); ++i)
    {
        // No port was found, so there is nothing to connect to. The camera goes into `failed` and
        // is not waited for.
        if (ports[i] == 0)
        {
            ++failed;
            continue;
        }
        // Spread by camera index: with 4 contexts, camera 5 goes to context 1.
        readers.push_back(std::make_unique<PlainReader>(*contexts[i % contexts.size()], connected, refused));
        // The completion handlers wait until a thread runs the context, which happens further
        // down.
        readers.back()->start(ports[i]);
    }
    std::vector<std::thread> running;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& context: contexts)
    {
        // Without the guard, run() would return as soon as its context had no operation pending,
        // for instance with fewer cameras than threads.
        work.push_back(asio::make_work_guard(*context));
        // These threads are not joined: the _Exit at the end stops them.
        running.emplace_back([&context] { context->run(); });
    }
    // The answer is ignored, since the connect handlers already tell this process when it is done.
    // The call is still needed to keep the exchange of lines in step with the parent.
    reportStarted(t0, 0, failed);
    // Refused connections count as decided; otherwise one of them would hold the loop for the full
    // 300 s.
    while (connected.load() + refused.load() < static_cast<int>(readers.size()) && Clock::now() - t0 < 300s)
        std::this_thread::sleep_for(1ms);
    failed += refused.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const Baseline after = figures();
    std::printf("connected %.3f %.3f %d %ld %ld %d %d %d %d\n", seconds, 0.0, failed, before.residentKiB,
        after.residentKiB, before.descriptors, after.descriptors, before.threads, after.threads);
    std::fflush(stdout);
    // The packet count is reported as 0. The parent works out the CPU per message from the farm's
    // count or the nominal rate, not from this field.
    commandLoop([] { return std::uint64_t{0}; });
    std::_Exit(0);
}

// --- The parent: farms, measured processes, the table.

struct Process
{
    pid_t pid = -1;
    FILE* in = nullptr; //< Its standard input.
    FILE* out = nullptr; //< Its standard output.

    // Starts a program with pipes on its standard input and output; its error output stays that of
    // the parent. `arguments[0]` must be a path, as no search through PATH takes place. A program
    // that cannot be started ends the benchmark.
    static Process spawn(const std::vector<std::string>& arguments)
    {
        int toChild[2], fromChild[2];
        // Close-on-exec, or every later child would hold the others' input open: none of them
        // would ever see the end of its input.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            std::exit(1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not inherit close-on-exec, so the child keeps 0 and 1 while
        // the original pipe ends disappear at the exec.
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        // The pointers refer to the strings in `arguments`, which outlive the spawn. The cast is
        // needed because posix_spawn wants char* elements.
        for (const std::string& argument: arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        Process process;
        if (posix_spawn(&process.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        {
            std::fprintf(stderr, "cannot start %s\n", argv[0]);
            std::exit(1);
        }
        // The parent gives up the child's ends. If it kept the writing end of the output pipe,
        // receive() would never see the end of the output after the child's death.
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        process.in = ::fdopen(toChild[1], "w");
        process.out = ::fdopen(fromChild[0], "r");
        return process;
    }

    void send(const std::string& line) const
    {
        std::fprintf(in, "%s\n", line.c_str());
        // A pipe is fully buffered: without the flush the command would stay here while both sides
        // wait for each other.
        std::fflush(in);
    }

    // Blocks for one line and strips the line end. An empty result stands for the end of the
    // output, which callers take as a child that has died.
    std::string receive() const
    {
        char line[512];
        if (!std::fgets(line, sizeof line, out))
            return {};
        std::string text = line;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // The input is closed before the wait because the end of its input is what makes a child
    // leave. In the other order both would wait forever. A process that does not heed its input
    // needs a signal beforehand.
    void finish()
    {
        if (in)
            std::fclose(in);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (out)
            std::fclose(out);
        in = out = nullptr;
    }
};

std::string selfDirectory()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminator. On failure the text becomes empty, and so does the directory.
    path[n > 0 ? n : 0] = '\0';
    std::string text = path;
    return text.substr(0, text.rfind('/'));
}

struct Farm
{
    std::vector<Process> processes; //< Empty for a farm that is not ours.
    // The stand-in takes commands (counts, a message rate); the simulator's farm does not.
    bool controllable = false;

    // Asks the processes in turn and adds up their totals. Each command is paired with one
    // receive(); a skipped reply would be read as the answer to the next command.
    std::uint64_t sent() const
    {
        std::uint64_t total = 0;
        for (const Process& process: processes)
        {
            process.send("count");
            unsigned long long messages = 0;
            int connections = 0;
            std::sscanf(process.receive().c_str(), "sent %llu %d", &messages, &connections);
            total += messages;
        }
        return total;
    }

    // Notification connections open at the farm now.
    int connections() const
    {
        int total = 0;
        for (const Process& process: processes)
        {
            // The same command as in sent(), since one reply carries both numbers.
            process.send("count");
            unsigned long long messages = 0;
            int connections = 0;
            std::sscanf(process.receive().c_str(), "sent %llu %d", &messages, &connections);
            total += connections;
        }
        return total;
    }

    void setRate(double rate) const
    {
        for (const Process& process: processes)
        {
            process.send("rate " + std::to_string(rate));
            // The reply is read even though it is not used, so that the next command gets its own
            // answer.
            process.receive();
        }
    }
};

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The result of one process in one round. The "Core" values are percentages of one core and can
// pass 100 with several threads. The loaded ones stay 0 when no loaded window was run, and
// report() and run() go by that.
struct Measured
{
    double connectSeconds = 0, startSeconds = 0;
    int failed = 0;
    double kibPerCamera = 0, descriptorsPerCamera = 0;
    double kibPerCameraAfterLoad = 0; //< After the last window.
    int threads = 0;
    double idleCore = 0, idleUsPerMessage = 0, loadedCore = 0, loadedUsPerMessage = 0;
};

struct Options
{
    std::vector<int> counts;
    std::string camerasFile;
    std::string farmProgram;
    int perFarm = 2500;
    int basePort = 0; //< 0: the system chooses every port.
    double idleSeconds = 60;
    double loadedSeconds = 60;
    int rounds = 3;
};

// Runs one child from start to end: waits until the farm is free, spawns the child, times its
// connections, takes the cost per camera from two readings, measures one or two windows and ends
// it. The order of sends and receives has to match the child's reportStarted() and commandLoop()
// line by line.
Measured measure(const std::string& mode, const std::string& camerasFile, std::size_t cameraCount,
    int threads, const Farm& farm, const Options& options)
{
    std::vector<std::string> arguments = {selfDirectory() + "/cameras_bench", "--child", mode,
        "--cameras-file", camerasFile, "--threads", std::to_string(threads)};
    // The previous process's connections must be gone, or they would count as this one's.
    const Clock::time_point quiet = Clock::now() + 30s;
    // Bounded by `quiet`, so connections that linger delay the next process by 30 s at most.
    while (farm.controllable && farm.connections() > 0 && Clock::now() < quiet)
        std::this_thread::sleep_for(10ms);
    Process child = Process::spawn(arguments);
    Measured m;
    long long t0 = 0;
    if (std::sscanf(child.receive().c_str(), "started %lld %lf %d", &t0, &m.startSeconds, &m.failed) != 3)
    {
        std::fprintf(stderr, "%s process did not start its cameras\n", mode.c_str());
        std::exit(1);
    }
    double connectedAtFarm = 0;
    // A farm that answers is the better clock: polling it costs the measured process nothing.
    // Otherwise the child has to look for its own connections.
    if (!farm.controllable)
    {
        child.send("poll");
    }
    else
    {
        const int expected = static_cast<int>(cameraCount) - m.failed;
        // `t0` comes from the child's clock and is in nanoseconds, so the limit is 300 s after the
        // child began its starts, not after this loop began.
        while (
            farm.connections() < expected && Clock::now().time_since_epoch().count() - t0 < 300'000'000'000LL)
            std::this_thread::sleep_for(2ms);
        connectedAtFarm = static_cast<double>(Clock::now().time_since_epoch().count() - t0) / 1e9;
        child.send("ready");
    }
    long kib0 = 0, kib1 = 0;
    int fd0 = 0, fd1 = 0, threads0 = 0, threads1 = 0;
    const std::string line = child.receive();
    double ignoredStart = 0;
    int ignoredFailed = 0;
    // The start time and the failures were already in the "started" line, so the repeated fields
    // are parsed just to reach those behind them.
    if (std::sscanf(line.c_str(), "connected %lf %lf %d %ld %ld %d %d %d %d", &m.connectSeconds,
            &ignoredStart, &ignoredFailed, &kib0, &kib1, &fd0, &fd1, &threads0, &threads1)
        != 9)
    {
        std::fprintf(stderr, "%s process: %s\n", mode.c_str(), line.c_str());
        std::exit(1);
    }
    if (farm.controllable)
        m.connectSeconds = connectedAtFarm;
    const auto n = static_cast<double>(cameraCount);
    // With 1000 cameras, 20000 KiB before and 60000 KiB after give 40 KiB per camera. Fixed costs
    // that arise after the first reading, such as threads, are spread over the cameras too and
    // weigh more when there are few.
    m.kibPerCamera = static_cast<double>(kib1 - kib0) / n;
    m.descriptorsPerCamera = static_cast<double>(fd1 - fd0) / n;
    // The growth alone, without the main thread. For the plugin this is the number run() gives the
    // plain reader.
    m.threads = threads1 - threads0;

    // Measures one window. Example: 1300 cameras at the nominal rate send 6000 messages in 60 s;
    // 0.3 s of CPU are then 0.5 % of a core and 50 us per message.
    auto window = [&](double seconds, double nominalPerSecond, double* core, double* usPerMessage)
    {
        // Asked before the window opens and again after the child has replied, so the count spans
        // the whole window and a little more at its edges.
        const std::uint64_t sent0 = farm.controllable ? farm.sent() : 0;
        child.send("measure " + std::to_string(seconds));
        double cpu = 0, wall = 0;
        unsigned long long packets = 0;
        long kibAfter = 0;
        std::sscanf(child.receive().c_str(), "cpu %lf %lf %llu %ld", &cpu, &wall, &packets, &kibAfter);
        // Overwritten by each window, so the last one stays; the base is still the reading from
        // before the cameras.
        m.kibPerCameraAfterLoad = static_cast<double>(kibAfter - kib0) / n;
        const double messages =
            farm.controllable ? static_cast<double>(farm.sent() - sent0) : nominalPerSecond * wall;
        *core = cpu / wall * 100;
        *usPerMessage = messages > 0 ? cpu / messages * 1e6 : 0;
    };
    std::this_thread::sleep_for(2s); //< Past the first heartbeats' bunching.
    window(options.idleSeconds, n / kHeartbeatPeriodSeconds, &m.idleCore, &m.idleUsPerMessage);
    if (farm.controllable && options.loadedSeconds > 0)
    {
        // The new rate gets a second to take hold before the window opens. It goes back to 0
        // afterwards, or the next process's idle window would be measured under load.
        farm.setRate(1);
        std::this_thread::sleep_for(1s);
        window(options.loadedSeconds, 0, &m.loadedCore, &m.loadedUsPerMessage);
        farm.setRate(0);
    }
    child.send("quit");
    // Waits for the child to end, so that two measured processes do not overlap.
    child.finish();
    return m;
}

void report(std::size_t n, const Measured& plugin, const Measured& plain)
{
    // Gives 0 when the plain side has no figure, which avoids a division by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("N=%zu: connected in %.2f s (starts returned after %.2f s, %d failed); plain Asio %.2f s (%d "
                "failed)\n",
        n, plugin.connectSeconds, plugin.startSeconds, plugin.failed, plain.connectSeconds, plain.failed);
    std::printf(
        "  per camera: plugin %.2f KiB (%.2f after the windows), %.2f descriptors; plain Asio %.2f KiB "
        "(%.2f), %.2f descriptors\n",
        plugin.kibPerCamera, plugin.kibPerCameraAfterLoad, plugin.descriptorsPerCamera, plain.kibPerCamera,
        plain.kibPerCameraAfterLoad, plain.descriptorsPerCamera);
    std::printf("  I/O threads: plugin %d, plain Asio %d\n", plugin.threads, plain.threads);
    std::printf("  idle (heartbeats): plugin %.2f %% of a core, %.1f us/message; plain Asio %.2f %%, %.1f "
                "us/message; "
                "ratio %.2fx\n",
        plugin.idleCore, plugin.idleUsPerMessage, plain.idleCore, plain.idleUsPerMessage,
        ratio(plugin.idleUsPerMessage, plain.idleUsPerMessage));
    if (plugin.loadedCore > 0)
    {
        std::printf("  1 message/s each: plugin %.2f %% of a core, %.1f us/message; plain Asio %.2f %%, %.1f "
                    "us/message; ratio %.2fx\n",
            plugin.loadedCore, plugin.loadedUsPerMessage, plain.loadedCore, plain.loadedUsPerMessage,
            ratio(plugin.loadedUsPerMessage, plain.loadedUsPerMessage));
    }
    std::fflush(stdout);
}

// Measures both programs in each round and prints the round, then the median and range over the
// rounds. The ratio is formed within a round, where both sides met similar conditions, and not
// from two separate medians.
void run(const std::string& camerasFile, std::size_t n, const Farm& farm, const Options& options)
{
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::vector<double> idleRatios, loadedRatios, kib, kibAfter, plainKib;
    // Declared outside the loop because odd rounds measure plain Asio first and take the thread
    // count from the plugin's previous round. That is also why round 0 has to begin with the
    // plugin.
    Measured plugin, plain;
    for (int round = 0; round < std::max(1, options.rounds); ++round)
    {
        // Alternating which goes first, so that a drift of the machine's load falls on both.
        if (round % 2 == 0)
        {
            plugin = measure("plugin", camerasFile, n, 0, farm, options);
            plain = measure("asio", camerasFile, n, std::max(1, plugin.threads), farm, options);
        }
        else
        {
            plain = measure("asio", camerasFile, n, std::max(1, plugin.threads), farm, options);
            plugin = measure("plugin", camerasFile, n, 0, farm, options);
        }
        std::printf("round %d (%s first), load average %s\n", round + 1,
            round % 2 == 0 ? "plugin" : "plain Asio", loadAverage().c_str());
        report(n, plugin, plain);
        idleRatios.push_back(ratio(plugin.idleUsPerMessage, plain.idleUsPerMessage));
        // A round without a loaded window adds no ratio, which would otherwise be a 0 that drags
        // the median down.
        if (plugin.loadedCore > 0)
            loadedRatios.push_back(ratio(plugin.loadedUsPerMessage, plain.loadedUsPerMessage));
        kib.push_back(plugin.kibPerCamera);
        kibAfter.push_back(plugin.kibPerCameraAfterLoad);
        plainKib.push_back(plain.kibPerCamera);
    }
    std::printf("N=%zu over %zu rounds, median (min..max): CPU per message plugin/plain Asio idle %sx", n,
        idleRatios.size(), spread(idleRatios).c_str());
    if (!loadedRatios.empty())
        std::printf(", 1 message/s %sx", spread(loadedRatios).c_str());
    std::printf("; memory per camera plugin %s KiB connected, %s KiB after the windows, plain Asio %s KiB\n",
        spread(kib).c_str(), spread(kibAfter).c_str(), spread(plainKib).c_str());
    // What one more camera costs, without the fixed part (threads, their arenas, the plugin).
    static std::size_t previousCount = 0;
    // Kept between calls, since main() calls this once per camera count.
    static double previousKiB = 0;
    // Based on the last round. If 100 cameras took 60 KiB each (6000) and 1000 took 42 KiB each
    // (42000), the marginal cost is 36000 / 900 = 40 KiB.
    const double totalKiB = plugin.kibPerCamera * static_cast<double>(n);
    // Without a smaller count before it there is no step to divide by, so the marginal line
    // appears for rising counts.
    if (previousCount > 0 && n > previousCount)
    {
        std::printf("  marginal memory from N=%zu: plugin %.2f KiB per camera\n", previousCount,
            (totalKiB - previousKiB) / static_cast<double>(n - previousCount));
    }
    previousCount = n;
    previousKiB = totalKiB;
    std::fflush(stdout);
}

// Keeps the order given, in which main() then measures: "100,1000" gives 100 first.
std::vector<int> parseCounts(const std::string& text)
{
    std::vector<int> counts;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        counts.push_back(std::atoi(item.c_str()));
    return counts;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string child;
    // Used by the plain child when no --threads comes with it; measure() passes the option each
    // time.
    int threads = 8;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // An option that lacks its value matches no branch and ends in the usage text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--counts" && hasValue)
            options.counts = parseCounts(argv[++i]);
        else if (arg == "--cameras-file" && hasValue)
            options.camerasFile = argv[++i];
        else if (arg == "--farm" && hasValue)
            options.farmProgram = argv[++i];
        else if (arg == "--per-farm" && hasValue)
            options.perFarm = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--base-port" && hasValue)
            options.basePort = std::atoi(argv[++i]);
        else if (arg == "--idle" && hasValue)
            options.idleSeconds = std::atof(argv[++i]);
        else if (arg == "--loaded" && hasValue)
            options.loadedSeconds = std::atof(argv[++i]);
        else if (arg == "--rounds" && hasValue)
            options.rounds = std::atoi(argv[++i]);
        else if (arg == "--child" && hasValue)
            child = argv[++i];
        else if (arg == "--threads" && hasValue)
            threads = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr,
                "usage: cameras_bench --counts N,N,... [--farm PROGRAM] [--per-farm N] [--base-port P] "
                "[--idle S] "
                "[--loaded S] [--rounds R] | --cameras-file FILE [--idle S]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); //< Each line as it comes, also into a file or a pipe.

    if (!child.empty())
    {
        // Must come before the first printf below: the parent expects "started" as the child's
        // first line.
        const auto cameras = readCamerasFile(options.camerasFile);
        return child == "plugin" ? pluginChild(cameras) : asioChild(cameras, threads);
    }

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("descriptor limit %llu per process; machine shared with other work\n",
        static_cast<unsigned long long>(limit.rlim_cur));
    std::fflush(stdout);

    if (!options.camerasFile.empty())
    {
        std::printf("farm: not ours (%s); heartbeats only, counted at one per camera per 13 s\n",
            options.camerasFile.c_str());
        // The empty Farm is not controllable, so the child polls for its connections, messages are
        // counted at the nominal rate, and there is no loaded window.
        run(options.camerasFile, readCamerasFile(options.camerasFile).size(), Farm{}, options);
        return 0;
    }

    const std::string farmProgram =
        options.farmProgram.empty() ? selfDirectory() + "/bench-farm" : options.farmProgram;
    // A writable array, because mkdtemp replaces the X characters in place.
    char directoryTemplate[] = "/tmp/cameras_bench.XXXXXX";
    const std::string directory = ::mkdtemp(directoryTemplate);
    // The stand-in by its name; any other program is taken for the simulator's farm.
    const bool standIn = farmProgram.substr(farmProgram.rfind('/') + 1) == "bench-farm";
    for (const int n: options.counts)
    {
        Farm farm;
        farm.controllable = standIn;
        QJsonArray all;
        // 6000 cameras with the default of 2500 per process give three processes of 2500, 2500 and
        // 1000, with `first` at 0, 2500 and 5000.
        for (int first = 0, index = 0; first < n; first += options.perFarm, ++index)
        {
            const int count = std::min(options.perFarm, n - first);
            const std::string file = directory + "/farm-" + std::to_string(index) + ".json";
            std::vector<std::string> arguments = {
                farmProgram, "--cameras", std::to_string(count), "--cameras-file", file};
            if (!standIn)
                arguments.push_back("--quiet");
            if (options.basePort > 0)
            {
                arguments.push_back("--base-port");
                // Two ports per camera: with a base of 20000 and 2500 cameras per process, the
                // second process starts at 25000, right after the first one's range.
                arguments.push_back(std::to_string(options.basePort + 2 * first));
            }
            farm.processes.push_back(Process::spawn(arguments));
            // The stand-in says "ready"; the simulator "cameras file: PATH", once all listen.
            for (std::string line;;)
            {
                // Lines other than the two expected ones are skipped. An empty one means that the
                // process ended before it was ready.
                line = farm.processes.back().receive();
                if (line == "ready" || line.find("cameras file: ") != std::string::npos)
                    break;
                if (line.empty())
                {
                    std::fprintf(stderr, "the farm did not start\n");
                    return 1;
                }
            }
            // Read after the ready line, when the process has written its cameras.
            QFile part(QString::fromStdString(file));
            part.open(QIODevice::ReadOnly);
            for (const auto& value: QJsonDocument::fromJson(part.readAll()).array())
                all.append(value);
        }
        const std::string camerasFile = directory + "/cameras-" + std::to_string(n) + ".json";
        QFile merged(QString::fromStdString(camerasFile));
        merged.open(QIODevice::WriteOnly);
        merged.write(QJsonDocument(all).toJson());
        // Closed before run(), so that the content is on disk when the measured processes open the
        // file.
        merged.close();
        std::printf("farm: %zu %s process(es) (%s), %d cameras%s\n", farm.processes.size(),
            standIn ? "stand-in" : "simulator", farmProgram.c_str(), n,
            standIn ? "" : "; heartbeats only, counted at one per camera per 13 s");
        run(camerasFile, static_cast<std::size_t>(n), farm, options);
        for (Process& process: farm.processes)
        {
            if (!standIn)
                ::kill(process.pid, SIGTERM); //< The simulator ends on a signal, not at the end of its input.
            process.finish();
        }
    }
    return 0;
}
