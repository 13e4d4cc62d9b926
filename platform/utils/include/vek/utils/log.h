#pragma once

// The logging library: loggers by tag, a process-wide maximum level, one sink chosen by
// the host. Levels run from 1 (most important) to 7 (most detailed); 0 logs nothing.
// Lines from many threads are written whole, one at a time, each with a timestamp, the
// level, the tag, the writing thread and, when the line is about one object (a camera), that
// object's context. Every tag, and every context within it, has a rate bound, so that one
// flooding camera cannot crowd out the others' lines; a log file has a size bound.

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vek::utils::log {

inline constexpr int kLevelNone = 0;
inline constexpr int kLevelError = 1;
inline constexpr int kLevelWarning = 2;
inline constexpr int kLevelInfo = 3;
inline constexpr int kLevelDebug = 4;
inline constexpr int kLevelVerbose = 5;
inline constexpr int kLevelTrace = 6;
inline constexpr int kLevelMax = 7;

namespace detail {

inline constexpr int kMaxLevelUnread = INT_MIN;
// Constant-initialised, so it is valid before any constructor and after every destructor.
extern std::atomic<int> g_maxLevel;
int readMaxLevel(); //< The first reading, from the environment.

} // namespace detail

// The largest level that any logger accepts, read at first use from the environment variable
// VEK_LOG_LEVEL (see levelFromText). Without it: kLevelTrace when VEK_LOG_FILE names a file
// (whoever names a file wants the lines that go there), else kLevelInfo. A value that names no
// level is said once on standard error, with what is accepted, and the default holds.
// Inline: every log statement asks it first, most often to find the level off.
inline int maxLevel()
{
    const int level = detail::g_maxLevel.load(std::memory_order_relaxed);
    return level != detail::kMaxLevelUnread ? level : detail::readMaxLevel();
}
void setMaxLevel(int level);

// The level that `text` names: a decimal number, or a level's name as lines show it (error,
// warning, info, debug, verbose, trace, max) in any letter case; blanks around it are ignored.
// Nullopt when it names none.
std::optional<int> levelFromText(std::string_view text);

class Logger
{
public:
    virtual ~Logger() = default;
    virtual bool isToBeLogged(int level) const = 0;
    // Writes `line` whatever the level; the caller has checked isToBeLogged.
    virtual void logForced(int level, std::string_view tag, std::string_view line) = 0;
};

// One logger per tag, alive until the process ends. Any thread.
Logger* getLogger(std::string_view tag);

// Every tag may write a burst of `burst` lines at once and `linesPerSecond` lines a second on
// average; a line longer than kRateBoundLineBytes counts as one line per started such
// length. Lines beyond the bound are dropped and counted; the next line written under the tag
// is preceded by one line that says how many were dropped ("Log flood: N lines dropped ..."),
// at most one such line a second (a long flood gives one a second). 0 for either value: no
// bound.
//
// Within a tag, the lines of each context (ContextScope: a camera) have a bound of their own,
// counted and reported the same way in a line of that context that names it, so that a camera
// that floods loses its own lines and no other camera's. The tag's bound is sized for the
// normal lines of a thousand cameras; lines of no context have only the tag's bound.
inline constexpr int kRateBoundLineBytes = 256;
struct RateBound
{
    int linesPerSecond = 10000;
    int burst = 100000;
    int contextLinesPerSecond = 50;
    int contextBurst = 1000;
};
RateBound rateBound();
void setRateBound(RateBound bound); //< Any thread; applies to every tag from the next line.

// While it lives, the lines that this thread writes are about `context` (a camera's address,
// say): sinks get it beside the line, and the formatted line shows it in brackets after the
// thread. Scopes nest; the innermost wins. `context` must outlive the scope. Costs a
// thread-local pointer write; the thread-local is trivially destructible.
class ContextScope
{
public:
    explicit ContextScope(std::string_view context) noexcept;
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    const std::string_view* m_previous;
    std::string_view m_context;
};

// One line, as the library hands it to a sink.
struct Record
{
    int level = 0;
    std::string_view tag;
    std::string_view context; //< Empty when the line is about no object in particular.
    std::string_view line; //< The text the statement composed, unescaped.
    // The whole line with timestamp, level, tag, thread and context, with control characters
    // and bytes that are not UTF-8 escaped, ending in "\n".
    std::string_view formatted;
};

// Where finished lines go. The default is standard error, or the file that the environment
// variable VEK_LOG_FILE names when it is set at the library's first use (appended to; standard
// error, with a line saying why, when it cannot be opened). The library calls a sink from one
// thread at a time.
//
// A log file (VEK_LOG_FILE or setSinkToFile) is kept at its path: at most once a second, at a
// line, the library checks that the path still names the file it writes, and opens the path
// anew when the file was moved or removed (rotation by renaming). A line that would take the
// file past its size bound first renames the file to "<path>.1", replacing an older one, and
// starts a new file. New files get mode 0640 (less what the umask takes).
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

void setSinkToStandardError();
// Appends to `path`; false (sink unchanged) when the file cannot be opened.
bool setSinkToFile(const std::string& path);

// The size bound of a log file in bytes; 0: none. Default kDefaultFileSizeBound, or the value
// of the environment variable VEK_LOG_FILE_MAX_MB (MiB, fractions allowed, 0: none) read at the
// library's first use; a value that is no such number is said once on standard error.
inline constexpr std::uint64_t kDefaultFileSizeBound = 100ULL * 1024 * 1024;
std::uint64_t fileSizeBound();
void setFileSizeBound(std::uint64_t bytes); //< Any thread; from the next line.
// The sink is borrowed until another is set; null restores standard error.
void setSink(Sink* sink);

// Conversions of statement pieces: texts and byte arrays as text, integers in signed decimal.
std::string toString(const QString& value);
std::string toString(const QByteArray& value);
std::string toString(const std::string& value);
std::string toString(std::string_view value);
std::string toString(const char* value);
std::string toString(char value);
std::string toString(long long value);
std::string toString(unsigned long long value);
inline std::string toString(int value)
{
    return toString(static_cast<long long>(value));
}
inline std::string toString(long value)
{
    return toString(static_cast<long long>(value));
}
inline std::string toString(unsigned value)
{
    return toString(static_cast<unsigned long long>(value));
}
inline std::string toString(unsigned long value)
{
    return toString(static_cast<unsigned long long>(value));
}

} // namespace vek::utils::log
