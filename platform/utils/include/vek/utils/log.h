#pragma once

// The logging library: loggers by tag, a process-wide maximum level, one sink chosen by
// the host. Levels run from 1 (most important) to 7 (most detailed); 0 logs nothing.
// Lines from many threads are written whole, one at a time, each with a timestamp, the
// level, the tag, the writing thread and, when the line is about one object (a camera), that
// object's context. Every tag has a rate bound, so that a flood of lines cannot fill the disk.

#include <cstdint>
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

// The largest level that any logger accepts. Default kLevelInfo, or the value of the
// environment variable VEK_LOG_LEVEL when it holds a number.
int maxLevel();
void setMaxLevel(int level);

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
// is preceded by one line that says how many were dropped, at most one such line a second
// (a long flood gives one a second). 0 for either value: no bound.
inline constexpr int kRateBoundLineBytes = 256;
struct RateBound
{
    int linesPerSecond = 1000;
    int burst = 10000;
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
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

void setSinkToStandardError();
// Appends to `path`; false (sink unchanged) when the file cannot be opened.
bool setSinkToFile(const std::string& path);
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
