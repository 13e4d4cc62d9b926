#include <vek/utils/log.h>
#include <vek/utils/log_line.h>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vek::utils::log {

namespace {

using detail::g_maxLevel;
using detail::kMaxLevelUnread;
constexpr const char* kLevelVariable = "VEK_LOG_LEVEL";
constexpr const char* kFileVariable = "VEK_LOG_FILE";
constexpr const char* kFileBoundVariable = "VEK_LOG_FILE_MAX_MB";
constexpr mode_t kFileMode = 0640; //< The log names the cameras: not for everyone to read.
constexpr long long kFileCheckInterval = 1'000'000'000; //< Nanoseconds.

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

struct LevelName
{
    std::string_view name;
    int level;
};
constexpr LevelName kLevelNames[] = {{"error", kLevelError}, {"warning", kLevelWarning}, {"info", kLevelInfo},
    {"debug", kLevelDebug}, {"verbose", kLevelVerbose}, {"trace", kLevelTrace}, {"max", kLevelMax}};

bool equalIgnoringCase(std::string_view a, std::string_view lowerCase)
{
    return a.size() == lowerCase.size()
        && std::equal(a.begin(), a.end(), lowerCase.begin(),
            [](char c, char lower) { return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == lower; });
}

void writeAll(int fd, std::string_view data)
{
    while (!data.empty())
    {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return; //< Nowhere to report a failing log sink.
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void appendEscaped(std::string& out, std::string_view text);

// Said on standard error: the environment asked for something this library cannot do. The
// value comes from outside and is shown escaped.
void reportEnvironment(const char* variable, std::string_view value, std::string_view what)
{
    std::string message = std::string("vek log: ") + variable + "=\"";
    appendEscaped(message, value);
    message.append("\" ");
    message.append(what);
    message.push_back('\n');
    writeAll(STDERR_FILENO, message);
}

// The level to use when the environment says none, or nothing readable.
int defaultLevel()
{
    const char* file = std::getenv(kFileVariable);
    return file && *file ? kLevelTrace : kLevelInfo;
}

// The level of the environment, and whether its text was unreadable (to be said once).
struct EnvironmentLevel
{
    int level;
    bool unreadable;
};

EnvironmentLevel levelFromEnvironment()
{
    const char* text = std::getenv(kLevelVariable);
    if (!text || trimmed(text).empty())
        return {defaultLevel(), false};
    if (const std::optional<int> level = levelFromText(text))
        return {*level, false};
    return {defaultLevel(), true};
}

int clampLevel(int level)
{
    return level < kLevelNone ? kLevelNone : level;
}

// VEK_LOG_FILE_MAX_MB in bytes: a number of MiB, fractions allowed, 0 for no bound.
std::uint64_t fileSizeBoundFromEnvironment()
{
    const char* text = std::getenv(kFileBoundVariable);
    if (!text || trimmed(text).empty())
        return kDefaultFileSizeBound;
    const std::string number(trimmed(text));
    char* end = nullptr;
    errno = 0;
    const double mebibytes = std::strtod(number.c_str(), &end);
    // At most 1 TiB: a larger bound is none, and a double that large is no longer exact.
    if (end != number.c_str() + number.size() || errno != 0 || !(mebibytes >= 0) || mebibytes > 1024 * 1024
        || number.find_first_not_of("0123456789.") != std::string::npos)
    {
        reportEnvironment(kFileBoundVariable, text,
            "is not a size in MiB (a number such as 100 or 0.5; 0 for no bound): the bound is "
                + std::to_string(kDefaultFileSizeBound / (1024 * 1024)) + " MiB");
        return kDefaultFileSizeBound;
    }
    return static_cast<std::uint64_t>(mebibytes * 1024 * 1024);
}

// A file descriptor that the library writes to itself, with write(2), not iostreams, so that
// it still works from static destructors; with the path it was opened at, when it is kept there.
class FileSink
{
public:
    FileSink(int fd, std::string path):
        m_fd(fd),
        m_path(std::move(path))
    {
        struct stat status = {};
        if (::fstat(m_fd, &status) == 0)
        {
            m_device = status.st_dev;
            m_inode = status.st_ino;
            m_initialSize = static_cast<std::uint64_t>(status.st_size);
        }
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() { ::close(m_fd); }

    // Null, with errno set, when the file cannot be opened. A relative path is kept as the
    // absolute one it names now, so that a host that changes its working directory later does
    // not have the file reopened elsewhere.
    static std::unique_ptr<FileSink> open(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
        if (fd < 0)
            return nullptr;
        std::string kept = path;
        if (!kept.starts_with('/'))
        {
            char directory[PATH_MAX];
            if (::getcwd(directory, sizeof(directory)))
                kept = std::string(directory) + "/" + kept;
        }
        return std::make_unique<FileSink>(fd, std::move(kept));
    }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    std::uint64_t initialSize() const { return m_initialSize; }

    // Whether the path still names this file.
    bool isAtPath() const
    {
        struct stat status = {};
        return ::stat(m_path.c_str(), &status) == 0 && status.st_dev == m_device && status.st_ino == m_inode;
    }

    std::uint64_t currentSize() const
    {
        struct stat status = {};
        return ::fstat(m_fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    }

private:
    int m_fd;
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::uint64_t m_initialSize = 0;
};

// The context of the lines this thread writes, set by ContextScope. A plain pointer:
// a thread-local with a destructor would keep a library that holds it from being unloaded.
thread_local const std::string_view* t_context = nullptr;

// The formatted "YYYY-MM-DD HH:MM:SS" of the last second this thread wrote a line in.
struct StampCache
{
    long long second;
    std::size_t length;
    char text[32];
};
thread_local StampCache t_stamp{LLONG_MIN, 0, {}};

// This thread's id, read once: gettid is a system call. A forked child's one thread has a new
// id, so the fork handler forgets it.
thread_local pid_t t_threadId = 0;

void forgetThreadId()
{
    t_threadId = 0;
}

pid_t threadId()
{
    if (t_threadId == 0)
        t_threadId = ::gettid();
    return t_threadId;
}

// The rate bound of a tag or of one context of it, with the count of the lines it dropped.
class Bucket
{
public:
    // Whether a line of `units` fits the bound of `perSecond` and `burst` at `now`; counts it
    // as dropped when it does not.
    bool admit(long long units, int perSecond, int burst, long long now);
    // The number of dropped lines to report before the line being written, or 0.
    unsigned long long takeDroppedToReport(long long now);
    // Whether the bucket holds nothing that a line of its own would need: forgetting it loses
    // no count and lets no more lines through.
    bool isIdle(long long now) const
    {
        return m_emptyAt.load(std::memory_order_relaxed) <= now
            && m_dropped.load(std::memory_order_relaxed) == 0;
    }

private:
    // Generic cell rate algorithm: the time at which the bucket is empty again, in
    // nanoseconds of the steady clock. One compare-and-swap per line, no lock.
    std::atomic<long long> m_emptyAt{0};
    std::atomic<unsigned long long> m_dropped{0};
    // When the last count of dropped lines was written; at most one a second, so that a long
    // flood gives one count a second rather than one beside every line let through.
    std::atomic<long long> m_reportedAt{kNeverReported};
    static constexpr long long kNeverReported = LLONG_MIN / 2;
};

class LoggerImpl: public Logger
{
public:
    bool isToBeLogged(int level) const override { return level >= kLevelError && level <= maxLevel(); }

    void logForced(int level, std::string_view tag, std::string_view line) override;

private:
    // The contexts that one process sees are its cameras; a bound on their number keeps a
    // host that makes ever new ones from growing this without end. Idle buckets are forgotten
    // first; beyond that a new context has only the tag's bound.
    static constexpr std::size_t kContextsMax = 65536;

    struct Admission
    {
        bool admitted = false;
        unsigned long long contextDropped = 0; //< To report before the line.
        unsigned long long tagDropped = 0;
    };
    Admission admit(std::string_view context, std::size_t formattedSize, long long now);
    // Call with m_contextsMutex held exclusively.
    Bucket* addContext(std::string_view context, long long now);

    Bucket m_tagBucket;
    std::shared_mutex m_contextsMutex;
    std::map<std::string, std::unique_ptr<Bucket>, std::less<>> m_contexts;
};

// Whether write(2) puts a line of up to PIPE_BUF bytes into `fd` whole, whatever other
// threads write at the same time: a regular file opened for appending (the kernel holds the
// file's lock for the whole write) or a pipe. Not so for terminals and sockets.
bool writesWholeLines(int fd)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return false;
    if (S_ISFIFO(status.st_mode))
        return true;
    const int flags = ::fcntl(fd, F_GETFL);
    return S_ISREG(status.st_mode) && flags >= 0 && (flags & O_APPEND) != 0;
}

// The library's state is created on first use and lives until the library goes away (at
// process exit, or at the dlclose of the plugin that carries a copy of this library): loggers
// stay valid and the sink stays usable for lines written from the library's static destructors.
struct State
{
    State();

    // Lines to a descriptor that takes them whole are written under a shared lock, so that
    // threads do not wait for each other's write(2); everything else under the exclusive one.
    std::shared_mutex sinkMutex;
    std::unique_ptr<FileSink> fileSink; //< Closed when replaced.
    Sink* customSink = nullptr; //< Borrowed; when null the library writes to `fd` itself.
    int fd = STDERR_FILENO;
    bool fdWritesWholeLines = writesWholeLines(STDERR_FILENO);

    std::mutex loggersMutex;
    std::map<std::string, std::unique_ptr<LoggerImpl>, std::less<>> loggers;

    std::atomic<int> linesPerSecond{RateBound{}.linesPerSecond};
    std::atomic<int> burst{RateBound{}.burst};
    std::atomic<int> contextLinesPerSecond{RateBound{}.contextLinesPerSecond};
    std::atomic<int> contextBurst{RateBound{}.contextBurst};

    // The log file's upkeep: its size as written, when the path is checked next, and whether
    // a rotation failed (tried again at the next check, not at every line).
    std::atomic<std::uint64_t> fileSizeBound{kDefaultFileSizeBound};
    std::atomic<std::uint64_t> fileSize{0};
    std::atomic<long long> nextFileCheckAt{0};
    std::atomic<bool> rotationFailed{false};

    // Call with sinkMutex held exclusively.
    void replaceSink(Sink* newSink, std::unique_ptr<FileSink> newFileSink)
    {
        customSink = newSink;
        fd = newFileSink ? newFileSink->fd() : STDERR_FILENO;
        fdWritesWholeLines = !newSink && writesWholeLines(fd);
        fileSize.store(newFileSink ? newFileSink->initialSize() : 0, std::memory_order_relaxed);
        rotationFailed.store(false, std::memory_order_relaxed);
        fileSink = std::move(newFileSink);
    }

    // Whether the log file needs its upkeep before `bytes` more are written to it. Call with
    // sinkMutex held.
    bool fileNeedsUpkeep(std::size_t bytes, long long now) const
    {
        if (customSink || !fileSink)
            return false;
        if (now >= nextFileCheckAt.load(std::memory_order_relaxed))
            return true;
        const std::uint64_t bound = fileSizeBound.load(std::memory_order_relaxed);
        return bound > 0 && !rotationFailed.load(std::memory_order_relaxed)
            && fileSize.load(std::memory_order_relaxed) + bytes > bound;
    }

    // Opens the path of the log file anew; the old file stays when that fails. Call with
    // sinkMutex held exclusively.
    bool reopenFile()
    {
        std::unique_ptr<FileSink> reopened = FileSink::open(fileSink->path());
        if (!reopened)
            return false;
        replaceSink(nullptr, std::move(reopened));
        return true;
    }

    // Follows a rotation by renaming, and rotates the file itself past its size bound. Call
    // with sinkMutex held exclusively.
    void keepFile(std::size_t bytes, long long now)
    {
        if (!fileNeedsUpkeep(bytes, now))
            return;
        if (now >= nextFileCheckAt.load(std::memory_order_relaxed))
        {
            nextFileCheckAt.store(now + kFileCheckInterval, std::memory_order_relaxed);
            rotationFailed.store(false, std::memory_order_relaxed);
            if (!fileSink->isAtPath())
                reopenFile(); //< Moved or removed: a new file at the path.
            else
                fileSize.store(fileSink->currentSize(), std::memory_order_relaxed); //< Others append too.
        }
        const std::uint64_t bound = fileSizeBound.load(std::memory_order_relaxed);
        const std::uint64_t size = fileSize.load(std::memory_order_relaxed);
        if (bound == 0 || size == 0 || size + bytes <= bound
            || rotationFailed.load(std::memory_order_relaxed))
            return;
        // Only the file at the path is renamed: one moved away meanwhile is someone else's.
        const std::string path = fileSink->path(); //< A copy: reopening replaces the sink.
        if (!fileSink->isAtPath() && reopenFile())
            return;
        if (::rename(path.c_str(), (path + ".1").c_str()) != 0 || !reopenFile())
            rotationFailed.store(true, std::memory_order_relaxed); //< Goes on in the file it has.
    }

    // `records` in order, the last one being the statement's line; `formatted` is all of
    // their formatted texts together.
    void write(std::initializer_list<const Record*> records, std::string_view formatted, long long now)
    {
        {
            const std::shared_lock lock(sinkMutex);
            if (!customSink && fdWritesWholeLines && formatted.size() <= PIPE_BUF
                && !fileNeedsUpkeep(formatted.size(), now))
            {
                writeAll(fd, formatted);
                fileSize.fetch_add(formatted.size(), std::memory_order_relaxed);
                return;
            }
        }
        const std::unique_lock lock(sinkMutex);
        if (!customSink)
        {
            keepFile(formatted.size(), now);
            writeAll(fd, formatted);
            fileSize.fetch_add(formatted.size(), std::memory_order_relaxed);
            return;
        }
        for (const Record* record: records)
            customSink->write(*record);
    }
};

// A host that cannot reach this library's functions (the plugin carries its own copy of it,
// hidden) chooses the file through the environment before it loads the plugin.
State::State()
{
    pthread_atfork(nullptr, nullptr, &forgetThreadId);
    const char* path = std::getenv(kFileVariable);
    if (!path || !*path)
        return;
    fileSizeBound.store(fileSizeBoundFromEnvironment(), std::memory_order_relaxed);
    std::unique_ptr<FileSink> file = FileSink::open(path);
    if (!file)
    {
        const std::string message = std::string("cannot open the log file ") + path + " named by "
            + kFileVariable + ": " + std::strerror(errno) + "; logging to standard error\n";
        writeAll(STDERR_FILENO, message);
        return;
    }
    replaceSink(nullptr, std::move(file));
}

// Constant-initialised, so it is valid before any constructor and after every destructor.
std::atomic<State*> g_state{nullptr};

State& state()
{
    if (State* const existing = g_state.load(std::memory_order_acquire))
        return *existing;
    auto created = std::make_unique<State>();
    State* expected = nullptr;
    if (g_state.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel))
        return *created.release();
    return *expected;
}

// Frees the state when the library is unloaded, which a leak checker would otherwise report
// for every unload of a plugin that carries this library. Constructed when the library is
// loaded, before any function-local static of it (the I/O thread pool, whose threads may log),
// so destroyed after them; a line written later still finds a state, created anew.
struct StateRelease
{
    StateRelease() = default;
    StateRelease(const StateRelease&) = delete;
    StateRelease& operator=(const StateRelease&) = delete;
    ~StateRelease() { delete g_state.exchange(nullptr, std::memory_order_acq_rel); }
};
const StateRelease g_stateRelease;

// The level as written, padded to seven characters and a blank.
std::string_view levelField(int level, char (&buffer)[24])
{
    switch (level)
    {
        case kLevelError: return "ERROR   ";
        case kLevelWarning: return "WARNING ";
        case kLevelInfo: return "INFO    ";
        case kLevelDebug: return "DEBUG   ";
        case kLevelVerbose: return "VERBOSE ";
        case kLevelTrace: return "TRACE   ";
        case kLevelMax: return "MAX     ";
        default:
        {
            const int length = std::snprintf(buffer, sizeof(buffer), "%-7d ", level);
            return std::string_view(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
        }
    }
}

// The length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when it does not start with one.
std::size_t sequenceLength(std::string_view text)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xbf)
    { return i < text.size() && byte(i) >= low && byte(i) <= high; };

    const unsigned char first = byte(0);
    if (first < 0x80)
        return 1;
    if (first < 0xc2)
        return 0; //< A continuation byte, or the start of an overlong form.
    if (first < 0xe0)
        return continuation(1) ? 2 : 0;
    if (first < 0xf0)
    {
        const unsigned char low = first == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = first == 0xed ? 0x9f : 0xbf;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (first < 0xf5)
    {
        const unsigned char low = first == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = first == 0xf4 ? 0x8f : 0xbf;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Whether a well-formed sequence is shown as it is: not an ASCII control but the tab, not a
// C1 control (U+0080..U+009F), not the line or paragraph separator (U+2028, U+2029), which
// some viewers take as line breaks, and not a bidirectional embedding, override or isolate
// (U+202A..U+202E, U+2066..U+2069), which make a viewer show the rest of the line reordered.
bool isShowable(std::string_view sequence)
{
    const auto first = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1)
        return (first >= 0x20 && first != 0x7f) || first == '\t';
    if (sequence.size() == 2)
        return !(first == 0xc2 && static_cast<unsigned char>(sequence[1]) < 0xa0);
    if (sequence.size() == 3 && first == 0xe2)
    {
        const auto second = static_cast<unsigned char>(sequence[1]);
        const auto third = static_cast<unsigned char>(sequence[2]);
        if (second == 0x80)
            return third != 0xa8 && third != 0xa9 && (third < 0xaa || third > 0xae);
        if (second == 0x81)
            return third < 0xa6 || third > 0xa9;
    }
    return true;
}

// Line breaks, other control characters and bytes that are not UTF-8, all of which can come
// from outside data (a camera's texts), would split or garble a line of the log; they are
// written escaped, byte by byte, so that every record stays one readable line. Well-formed
// text (a rule named "Zone Å") stays as it is.
void appendEscaped(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    while (!text.empty())
    {
        std::size_t run = 0;
        std::size_t length = 0;
        while (run < text.size())
        {
            const auto byte = static_cast<unsigned char>(text[run]);
            if ((byte >= 0x20 && byte < 0x7f) || byte == '\t')
            {
                ++run; //< Printable ASCII, nearly every byte of a line.
                continue;
            }
            length = sequenceLength(text.substr(run));
            if (length == 0 || !isShowable(text.substr(run, length)))
                break;
            run += length;
        }
        out.append(text.data(), run);
        text.remove_prefix(run);
        if (text.empty())
            break;
        // A well-formed sequence that is not shown is escaped whole, anything else one byte.
        const std::size_t escaped = std::max<std::size_t>(length, 1);
        for (const char c: text.substr(0, escaped))
        {
            if (c == '\n')
                out.append("\\n");
            else if (c == '\r')
                out.append("\\r");
            else
            {
                const auto byte = static_cast<unsigned char>(c);
                out.append("\\x");
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xf]);
            }
        }
        text.remove_prefix(escaped);
    }
}

void appendNumber(std::string& out, long long value)
{
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(digits, error == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
}

// "2024-05-06 07:08:09.123 TRACE   tag [1234] [context] text\n"
std::string formatLine(int level, std::string_view tag, std::string_view context, std::string_view line)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
    const long long second = floor<seconds>(sinceEpoch).count();
    const int millisecond = static_cast<int>(sinceEpoch.count() - second * 1000LL);
    StampCache& stamp = t_stamp;
    if (stamp.second != second)
    {
        const auto seconds = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&seconds, &local);
        stamp.length = std::strftime(stamp.text, sizeof(stamp.text), "%Y-%m-%d %H:%M:%S", &local);
        stamp.second = second;
    }
    char levelBuffer[24];
    const std::string_view levelText = levelField(level, levelBuffer);

    std::string formatted;
    formatted.reserve(stamp.length + 5 + levelText.size() + tag.size() + context.size() + line.size() + 32);
    formatted.append(stamp.text, stamp.length);
    const char fraction[] = {'.', static_cast<char>('0' + millisecond / 100),
        static_cast<char>('0' + millisecond / 10 % 10), static_cast<char>('0' + millisecond % 10), ' '};
    formatted.append(fraction, sizeof(fraction));
    formatted.append(levelText);
    appendEscaped(formatted, tag);
    formatted.append(" [");
    appendNumber(formatted, static_cast<long long>(threadId()));
    formatted.append("] ");
    // A text that starts with a bracket gets an empty context before it, so that a reader does
    // not take its start for one (vek/utils/log_line.h).
    if (!context.empty() || line.starts_with('['))
    {
        formatted.push_back('[');
        appendEscaped(formatted, context);
        formatted.append("] ");
    }
    appendEscaped(formatted, line);
    formatted.push_back('\n');
    return formatted;
}

long long steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Bucket::admit(long long units, int perSecond, int burst, long long now)
{
    const long long interval = 1'000'000'000LL / perSecond;
    units = std::min<long long>(units, burst);
    long long emptyAt = m_emptyAt.load(std::memory_order_relaxed);
    for (;;)
    {
        const long long next = std::max(emptyAt, now) + units * interval;
        if (next - now > burst * interval)
        {
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (m_emptyAt.compare_exchange_weak(emptyAt, next, std::memory_order_relaxed))
            return true;
    }
}

unsigned long long Bucket::takeDroppedToReport(long long now)
{
    if (m_dropped.load(std::memory_order_relaxed) == 0)
        return 0;
    constexpr long long kReportInterval = 1'000'000'000;
    long long reportedAt = m_reportedAt.load(std::memory_order_relaxed);
    if (now - reportedAt < kReportInterval
        || !m_reportedAt.compare_exchange_strong(reportedAt, now, std::memory_order_relaxed))
    {
        return 0;
    }
    return m_dropped.exchange(0, std::memory_order_relaxed);
}

Bucket* LoggerImpl::addContext(std::string_view context, long long now)
{
    if (const auto found = m_contexts.find(context); found != m_contexts.end())
        return found->second.get();
    if (m_contexts.size() >= kContextsMax)
        std::erase_if(m_contexts, [now](const auto& entry) { return entry.second->isIdle(now); });
    if (m_contexts.size() >= kContextsMax)
        return nullptr;
    return m_contexts.emplace(std::string(context), std::make_unique<Bucket>()).first->second.get();
}

LoggerImpl::Admission LoggerImpl::admit(std::string_view context, std::size_t formattedSize, long long now)
{
    const State& s = state();
    const auto units = static_cast<long long>(
        std::min<std::size_t>((formattedSize + kRateBoundLineBytes - 1) / kRateBoundLineBytes, INT_MAX));
    const int tagPerSecond = s.linesPerSecond.load(std::memory_order_relaxed);
    const int tagBurst = s.burst.load(std::memory_order_relaxed);
    const bool tagBound = tagPerSecond > 0 && tagBurst > 0;
    // The tag's bound is asked only for a line that its context's bound lets through, so that
    // a flooding context does not spend the tag's.
    const auto admitByTag = [&](Admission& admission)
    {
        admission.admitted = !tagBound || m_tagBucket.admit(units, tagPerSecond, tagBurst, now);
        if (admission.admitted)
            admission.tagDropped = m_tagBucket.takeDroppedToReport(now);
    };

    Admission admission;
    const int contextPerSecond = s.contextLinesPerSecond.load(std::memory_order_relaxed);
    const int contextBurst = s.contextBurst.load(std::memory_order_relaxed);
    if (context.empty() || contextPerSecond <= 0 || contextBurst <= 0)
    {
        admitByTag(admission);
        return admission;
    }
    const auto admitByContext = [&](Bucket* bucket)
    {
        if (bucket && !bucket->admit(units, contextPerSecond, contextBurst, now))
            return;
        admitByTag(admission);
        if (bucket && admission.admitted)
            admission.contextDropped = bucket->takeDroppedToReport(now);
    };
    {
        // The bucket is used under the lock that keeps it from being forgotten meanwhile.
        const std::shared_lock lock(m_contextsMutex);
        if (const auto found = m_contexts.find(context); found != m_contexts.end())
        {
            admitByContext(found->second.get());
            return admission;
        }
    }
    const std::unique_lock lock(m_contextsMutex);
    admitByContext(addContext(context, now));
    return admission;
}

void LoggerImpl::logForced(int level, std::string_view tag, std::string_view line)
{
    const std::string_view context = t_context ? *t_context : std::string_view();
    const std::string formatted = formatLine(level, tag, context, line);
    const long long now = steadyNanoseconds();
    const Admission admission = admit(context, formatted.size(), now);
    if (!admission.admitted)
        return;

    // The counts of dropped lines come before the line: the context's in that context, naming
    // it, and the tag's in no context.
    const RateBound bound = rateBound();
    const int dropLevel = std::min(level, kLevelWarning);
    std::string contextDropLine;
    std::string tagDropLine;
    if (admission.contextDropped)
    {
        contextDropLine = "Log flood: " + std::to_string(admission.contextDropped) + " lines dropped of ";
        contextDropLine.append(context);
        contextDropLine += " (the bound of each camera is " + std::to_string(bound.contextLinesPerSecond)
            + " lines of " + std::to_string(kRateBoundLineBytes) + " bytes a second, bursts of "
            + std::to_string(bound.contextBurst) + ")";
    }
    if (admission.tagDropped)
    {
        tagDropLine = "Log flood: " + std::to_string(admission.tagDropped) + " lines dropped (the bound is "
            + std::to_string(bound.linesPerSecond) + " lines of " + std::to_string(kRateBoundLineBytes)
            + " bytes a second, bursts of " + std::to_string(bound.burst) + ")";
    }
    const Record record{level, tag, context, line, formatted};

    State& s = state();
    if (contextDropLine.empty() && tagDropLine.empty())
    {
        s.write({&record}, formatted, now);
        return;
    }
    const std::string contextDropFormatted =
        contextDropLine.empty() ? std::string() : formatLine(dropLevel, tag, context, contextDropLine);
    const std::string tagDropFormatted =
        tagDropLine.empty() ? std::string() : formatLine(dropLevel, tag, {}, tagDropLine);
    const std::string all = tagDropFormatted + contextDropFormatted + formatted;
    const std::string_view allView(all);
    const Record tagDrop{dropLevel, tag, {}, tagDropLine, allView.substr(0, tagDropFormatted.size())};
    const Record contextDrop{dropLevel, tag, context, contextDropLine,
        allView.substr(tagDropFormatted.size(), contextDropFormatted.size())};
    const Record last{level, tag, context, line, allView.substr(all.size() - formatted.size())};
    if (tagDropLine.empty())
        s.write({&contextDrop, &last}, all, now);
    else if (contextDropLine.empty())
        s.write({&tagDrop, &last}, all, now);
    else
        s.write({&tagDrop, &contextDrop, &last}, all, now);
}

} // namespace

std::atomic<int> detail::g_maxLevel{detail::kMaxLevelUnread};

int detail::readMaxLevel()
{
    int expected = kMaxLevelUnread;
    const EnvironmentLevel fromEnvironment = levelFromEnvironment();
    const int chosen = clampLevel(fromEnvironment.level);
    // A concurrent setMaxLevel wins over the environment.
    if (!g_maxLevel.compare_exchange_strong(expected, chosen, std::memory_order_relaxed))
        return expected;
    // Said by the one thread that set the level from it: once while the library is loaded.
    if (fromEnvironment.unreadable)
    {
        reportEnvironment(kLevelVariable, std::getenv(kLevelVariable),
            "is not a level: it takes a number from 0 (nothing) to 7 (everything) or a level name (error, "
            "warning, info, debug, verbose, trace, max) in any letter case; the level is "
                + std::to_string(chosen));
    }
    return chosen;
}

std::optional<int> levelFromText(std::string_view text)
{
    text = trimmed(text);
    if (text.empty())
        return std::nullopt;
    int level = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), level);
    if (error == std::errc() && last == text.data() + text.size())
        return level;
    for (const LevelName& name: kLevelNames)
    {
        if (equalIgnoringCase(text, name.name))
            return name.level;
    }
    return std::nullopt;
}

void setMaxLevel(int level)
{
    g_maxLevel.store(clampLevel(level), std::memory_order_relaxed);
}

Logger* getLogger(std::string_view tag)
{
    State& s = state();
    const std::lock_guard lock(s.loggersMutex);
    const auto found = s.loggers.find(tag);
    if (found != s.loggers.end())
        return found->second.get();
    auto& logger = s.loggers[std::string(tag)];
    logger = std::make_unique<LoggerImpl>();
    return logger.get();
}

void setSinkToStandardError()
{
    setSink(nullptr);
}

bool setSinkToFile(const std::string& path)
{
    std::unique_ptr<FileSink> fileSink = FileSink::open(path);
    if (!fileSink)
        return false;
    State& s = state();
    const std::unique_lock lock(s.sinkMutex);
    s.replaceSink(nullptr, std::move(fileSink));
    return true;
}

void setSink(Sink* sink)
{
    State& s = state();
    const std::unique_lock lock(s.sinkMutex);
    s.replaceSink(sink, nullptr);
}

std::uint64_t fileSizeBound()
{
    return state().fileSizeBound.load(std::memory_order_relaxed);
}

void setFileSizeBound(std::uint64_t bytes)
{
    state().fileSizeBound.store(bytes, std::memory_order_relaxed);
}

RateBound rateBound()
{
    const State& s = state();
    return RateBound{s.linesPerSecond.load(std::memory_order_relaxed),
        s.burst.load(std::memory_order_relaxed), s.contextLinesPerSecond.load(std::memory_order_relaxed),
        s.contextBurst.load(std::memory_order_relaxed)};
}

void setRateBound(RateBound bound)
{
    State& s = state();
    s.linesPerSecond.store(std::max(bound.linesPerSecond, 0), std::memory_order_relaxed);
    s.burst.store(std::max(bound.burst, 0), std::memory_order_relaxed);
    s.contextLinesPerSecond.store(std::max(bound.contextLinesPerSecond, 0), std::memory_order_relaxed);
    s.contextBurst.store(std::max(bound.contextBurst, 0), std::memory_order_relaxed);
}

ContextScope::ContextScope(std::string_view context) noexcept:
    m_previous(t_context),
    m_context(context)
{
    t_context = &m_context;
}

ContextScope::~ContextScope()
{
    t_context = m_previous;
}

std::string toString(const QString& value)
{
    return value.toUtf8().toStdString();
}

std::string toString(const QByteArray& value)
{
    const auto* zero = static_cast<const char*>(
        std::memchr(value.constData(), '\0', static_cast<std::size_t>(value.size())));
    const auto length = zero ? zero - value.constData() : value.size();
    return std::string(value.constData(), static_cast<std::size_t>(length));
}

std::string toString(const std::string& value)
{
    return value;
}

std::string toString(std::string_view value)
{
    return std::string(value);
}

std::string toString(const char* value)
{
    return value ? std::string(value) : std::string();
}

std::string toString(char value)
{
    return std::string(1, value);
}

std::string toString(long long value)
{
    return std::to_string(value);
}

std::string toString(unsigned long long value)
{
    return std::to_string(value);
}

std::string formattedLine(int level, std::string_view tag, std::string_view context, std::string_view text)
{
    return formatLine(level, tag, context, text);
}

} // namespace vek::utils::log
