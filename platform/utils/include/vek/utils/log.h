#pragma once

// The logging library: loggers by tag, a process-wide maximum level, one sink chosen by
// the host. Levels run from 1 (most important) to 7 (most detailed); 0 logs nothing.
// Lines from many threads are written whole, one at a time, each with a timestamp, the
// level, the tag and the writing thread.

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

// Where finished lines go. The default is standard error, or the file that the environment
// variable VEK_LOG_FILE names when it is set at the library's first use (appended to; standard
// error, with a line saying why, when it cannot be opened).
class Sink
{
public:
    virtual ~Sink() = default;
    // `formatted` is the whole line with timestamp, level, tag and thread, ending in "\n";
    // `line` is the text the statement composed.
    virtual void write(
        int level, std::string_view tag, std::string_view line, std::string_view formatted) = 0;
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
