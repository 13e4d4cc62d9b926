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

constexpr int kMaxLevelUnread = INT_MIN;
constexpr const char* kLevelVariable = "VEK_LOG_LEVEL";
constexpr const char* kFileVariable = "VEK_LOG_FILE";

// Constant-initialised, so it is valid before any constructor and after every destructor.
std::atomic<int> g_maxLevel{kMaxLevelUnread};

int levelFromEnvironment()
{
    const char* text = std::getenv(kLevelVariable);
    if (!text || !*text)
        return kLevelInfo;
    int level = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, level);
    if (error != std::errc() || last != end)
        return kLevelInfo;
    return level;
}

int clampLevel(int level)
{
    return level < kLevelNone ? kLevelNone : level;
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

// A file descriptor that the library writes to itself, with write(2), not iostreams, so that
// it still works from static destructors.
class FileSink
{
public:
    explicit FileSink(int fd):
        m_fd(fd)
    {
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() { ::close(m_fd); }

    int fd() const { return m_fd; }

private:
    int m_fd;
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

class LoggerImpl: public Logger
{
public:
    bool isToBeLogged(int level) const override { return level >= kLevelError && level <= maxLevel(); }

    void logForced(int level, std::string_view tag, std::string_view line) override;

private:
    bool admit(std::size_t formattedSize);

    // Generic cell rate algorithm: the time at which the bucket is empty again, in
    // nanoseconds of the steady clock. One compare-and-swap per line, no lock.
    std::atomic<long long> m_emptyAt{0};
    std::atomic<unsigned long long> m_dropped{0};
    // When the last count of dropped lines was written; at most one a second, so that a long
    // flood gives one count a second rather than one beside every line let through.
    std::atomic<long long> m_reportedAt{kNeverReported};
    static constexpr long long kNeverReported = LLONG_MIN / 2;

    // The number of dropped lines to report before the line being written, or 0.
    unsigned long long takeDroppedToReport();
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

    // Call with sinkMutex held exclusively.
    void replaceSink(Sink* newSink, std::unique_ptr<FileSink> newFileSink)
    {
        customSink = newSink;
        fd = newFileSink ? newFileSink->fd() : STDERR_FILENO;
        fdWritesWholeLines = !newSink && writesWholeLines(fd);
        fileSink = std::move(newFileSink);
    }

    // `records` in order, the last one being the statement's line; `formatted` is all of
    // their formatted texts together.
    void write(std::initializer_list<const Record*> records, std::string_view formatted)
    {
        {
            const std::shared_lock lock(sinkMutex);
            if (!customSink && fdWritesWholeLines && formatted.size() <= PIPE_BUF)
            {
                writeAll(fd, formatted);
                return;
            }
        }
        const std::unique_lock lock(sinkMutex);
        if (!customSink)
        {
            writeAll(fd, formatted);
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
    const int fileFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fileFd < 0)
    {
        const std::string message = std::string("cannot open the log file ") + path + " named by "
            + kFileVariable + ": " + std::strerror(errno) + "; logging to standard error\n";
        writeAll(STDERR_FILENO, message);
        return;
    }
    replaceSink(nullptr, std::make_unique<FileSink>(fileFd));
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
// some viewers take as line breaks.
bool isShowable(std::string_view sequence)
{
    const auto first = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1)
        return (first >= 0x20 && first != 0x7f) || first == '\t';
    if (sequence.size() == 2)
        return !(first == 0xc2 && static_cast<unsigned char>(sequence[1]) < 0xa0);
    if (sequence.size() == 3)
        return sequence != "\xe2\x80\xa8" && sequence != "\xe2\x80\xa9";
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

bool LoggerImpl::admit(std::size_t formattedSize)
{
    const State& s = state();
    const int perSecond = s.linesPerSecond.load(std::memory_order_relaxed);
    const int burst = s.burst.load(std::memory_order_relaxed);
    if (perSecond <= 0 || burst <= 0)
        return true;
    const long long interval = 1'000'000'000LL / perSecond;
    const auto units = static_cast<long long>(std::min<std::size_t>(
        (formattedSize + kRateBoundLineBytes - 1) / kRateBoundLineBytes, static_cast<std::size_t>(burst)));
    const long long now = steadyNanoseconds();
    long long emptyAt = m_emptyAt.load(std::memory_order_relaxed);
    for (;;)
    {
        const long long next = std::max(emptyAt, now) + units * interval;
        if (next - now > burst * interval)
            return false;
        if (m_emptyAt.compare_exchange_weak(emptyAt, next, std::memory_order_relaxed))
            return true;
    }
}

unsigned long long LoggerImpl::takeDroppedToReport()
{
    if (m_dropped.load(std::memory_order_relaxed) == 0)
        return 0;
    constexpr long long kReportInterval = 1'000'000'000;
    const long long now = steadyNanoseconds();
    long long reportedAt = m_reportedAt.load(std::memory_order_relaxed);
    if (now - reportedAt < kReportInterval
        || !m_reportedAt.compare_exchange_strong(reportedAt, now, std::memory_order_relaxed))
    {
        return 0;
    }
    return m_dropped.exchange(0, std::memory_order_relaxed);
}

void LoggerImpl::logForced(int level, std::string_view tag, std::string_view line)
{
    const std::string_view context = t_context ? *t_context : std::string_view();
    const std::string formatted = formatLine(level, tag, context, line);
    if (!admit(formatted.size()))
    {
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    Record dropRecord;
    std::string dropLine;
    std::string dropFormatted;
    if (const unsigned long long dropped = takeDroppedToReport())
    {
        const RateBound bound = rateBound();
        dropLine = "Log flood: " + std::to_string(dropped) + " lines dropped (the bound is "
            + std::to_string(bound.linesPerSecond) + " lines of " + std::to_string(kRateBoundLineBytes)
            + " bytes a second, bursts of " + std::to_string(bound.burst) + ")";
        const int dropLevel = std::min(level, kLevelWarning);
        dropFormatted = formatLine(dropLevel, tag, {}, dropLine);
        dropRecord = Record{dropLevel, tag, {}, dropLine, dropFormatted};
    }
    const Record record{level, tag, context, line, formatted};

    State& s = state();
    if (dropFormatted.empty())
    {
        s.write({&record}, formatted);
        return;
    }
    dropFormatted.append(formatted);
    dropRecord.formatted = std::string_view(dropFormatted).substr(0, dropFormatted.size() - formatted.size());
    s.write({&dropRecord, &record}, dropFormatted);
}

} // namespace

int maxLevel()
{
    const int level = g_maxLevel.load(std::memory_order_relaxed);
    if (level != kMaxLevelUnread)
        return level;
    int expected = kMaxLevelUnread;
    const int fromEnvironment = clampLevel(levelFromEnvironment());
    // A concurrent setMaxLevel wins over the environment.
    if (g_maxLevel.compare_exchange_strong(expected, fromEnvironment, std::memory_order_relaxed))
        return fromEnvironment;
    return expected;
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    auto fileSink = std::make_unique<FileSink>(fd);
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

RateBound rateBound()
{
    const State& s = state();
    return RateBound{
        s.linesPerSecond.load(std::memory_order_relaxed), s.burst.load(std::memory_order_relaxed)};
}

void setRateBound(RateBound bound)
{
    State& s = state();
    s.linesPerSecond.store(std::max(bound.linesPerSecond, 0), std::memory_order_relaxed);
    s.burst.store(std::max(bound.burst, 0), std::memory_order_relaxed);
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
