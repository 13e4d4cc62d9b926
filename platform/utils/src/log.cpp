#include <vek/utils/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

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

// Writes with write(2), not iostreams, so that it still works from static destructors.
class FdSink: public Sink
{
public:
    explicit FdSink(int fd):
        m_fd(fd)
    {
    }

    void write(int, std::string_view, std::string_view, std::string_view formatted) override
    {
        writeAll(m_fd, formatted);
    }

protected:
    int m_fd;
};

class FileSink: public FdSink
{
public:
    using FdSink::FdSink;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() override { ::close(m_fd); }
};

class LoggerImpl: public Logger
{
public:
    bool isToBeLogged(int level) const override { return level >= kLevelError && level <= maxLevel(); }

    void logForced(int level, std::string_view tag, std::string_view line) override;
};

// The library's state is created on first use and lives until the library goes away (at
// process exit, or at the dlclose of the plugin that carries a copy of this library): loggers
// stay valid and the sink stays usable for lines written from the library's static destructors.
struct State
{
    State();

    std::mutex sinkMutex;
    FdSink standardErrorSink{STDERR_FILENO};
    std::unique_ptr<FileSink> fileSink; //< Closed when replaced.
    Sink* sink = &standardErrorSink;

    std::mutex loggersMutex;
    std::map<std::string, std::unique_ptr<LoggerImpl>, std::less<>> loggers;

    // Call with sinkMutex held.
    void replaceSink(Sink* newSink, std::unique_ptr<FileSink> newFileSink)
    {
        sink = newSink ? newSink : &standardErrorSink;
        fileSink = std::move(newFileSink);
    }
};

// A host that cannot reach this library's functions (the plugin carries its own copy of it,
// hidden) chooses the file through the environment before it loads the plugin.
State::State()
{
    const char* path = std::getenv(kFileVariable);
    if (!path || !*path)
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        const std::string message = std::string("cannot open the log file ") + path + " named by "
            + kFileVariable + ": " + std::strerror(errno) + "; logging to standard error\n";
        writeAll(STDERR_FILENO, message);
        return;
    }
    fileSink = std::make_unique<FileSink>(fd);
    sink = fileSink.get();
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

const char* levelName(int level)
{
    switch (level)
    {
        case kLevelError: return "ERROR";
        case kLevelWarning: return "WARNING";
        case kLevelInfo: return "INFO";
        case kLevelDebug: return "DEBUG";
        case kLevelVerbose: return "VERBOSE";
        case kLevelTrace: return "TRACE";
        case kLevelMax: return "MAX";
        default: return nullptr;
    }
}

// Line breaks and other control characters from outside data (a camera's texts) would split
// or garble a line of the log; they are written escaped, so that every record stays one line.
void appendEscaped(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c: text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t')
        {
            out.push_back(c);
            continue;
        }
        switch (c)
        {
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\x");
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xf]);
        }
    }
}

std::string formatLine(int level, std::string_view tag, std::string_view line)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto sinceEpoch = duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(sinceEpoch).count());
    const int milliseconds = static_cast<int>(sinceEpoch.count() - seconds * 1000LL);
    std::tm local{};
    localtime_r(&seconds, &local);

    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    char levelNumber[16];
    const char* name = levelName(level);
    if (!name)
    {
        std::snprintf(levelNumber, sizeof(levelNumber), "%d", level);
        name = levelNumber;
    }
    char head[96];
    const int headLength = std::snprintf(
        head, sizeof(head), "%.*s.%03d %-7s ", static_cast<int>(stampLength), stamp, milliseconds, name);

    std::string formatted;
    formatted.reserve(static_cast<std::size_t>(headLength) + tag.size() + line.size() + 32);
    formatted.append(head, static_cast<std::size_t>(headLength));
    appendEscaped(formatted, tag);
    formatted.append(" [");
    formatted.append(std::to_string(static_cast<long long>(::gettid())));
    formatted.append("] ");
    appendEscaped(formatted, line);
    formatted.push_back('\n');
    return formatted;
}

void LoggerImpl::logForced(int level, std::string_view tag, std::string_view line)
{
    const std::string formatted = formatLine(level, tag, line);
    State& s = state();
    const std::lock_guard lock(s.sinkMutex);
    s.sink->write(level, tag, line, formatted);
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
    Sink* const sink = fileSink.get();
    State& s = state();
    const std::lock_guard lock(s.sinkMutex);
    s.replaceSink(sink, std::move(fileSink));
    return true;
}

void setSink(Sink* sink)
{
    State& s = state();
    const std::lock_guard lock(s.sinkMutex);
    s.replaceSink(sink, nullptr);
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

} // namespace vek::utils::log
