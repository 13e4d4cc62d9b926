#pragma once

// The plugin's log read back by a host (vca-host, the tests): the file that the host names for
// the plugin (VEK_LOG_FILE), followed as it grows. Every line tells the thread that wrote it
// and, for a camera's manager, the camera's address; that is how vca-host tells why a start
// failed (the plugin writes the failing step on the thread that called the start, before the
// start returns) and how a camera's notification connection fares, and how the tests watch the
// plugin.
//
// The reading is bounded: pieces of kReadSize bytes, a part line of at most kLineBytesMax
// bytes kept between reads. The plugin's logging library drops lines beyond its rate bound and
// says how many; those and the lines too long to keep are counted as lost, so that what is
// counted from the log is a lower bound when any were.
//
// The library renames its file past a size bound (and logrotate may rename it): when the path
// names another file, what is left of the old one is read and then the new one from its start.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vek/utils/log_line.h>

namespace vca_host {

// One line of the logging library, read back (vek/utils/log_line.h).
using LogLine = vek::utils::log::LineFields;

// The number of lines that a line of the logging library's rate bound reports as dropped
// ("Log flood: N lines dropped ..."), or 0 for any other text.
std::int64_t droppedLinesReported(std::string_view text);

class LogFollower
{
public:
    static constexpr std::size_t kReadSize = 64 * 1024;
    static constexpr std::size_t kLineBytesMax = 64 * 1024;

    // Told of every whole line that has the logging library's form, under the follower's lock,
    // on the thread that reads it.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void onLine(const LogLine& line) = 0;
    };
    // Given every whole line as it is in the file (a line too long to keep: its beginning).
    using Echo = std::function<void(std::string_view line)>;

    // Follows the regular file `path` from its current end, or from its first byte. Null, with
    // `error` set, when it cannot be opened or is no regular file (a pipe or a terminal cannot
    // be read back).
    static std::unique_ptr<LogFollower> open(const std::string& path, bool fromStart, std::string* error);
    ~LogFollower(); //< Stops the reading thread and reads what is left, for the echo.
    LogFollower(const LogFollower&) = delete;
    LogFollower& operator=(const LogFollower&) = delete;

    void setListener(Listener* listener); //< Null: none. Borrowed until replaced.
    void setEcho(Echo echo); //< Before start() and the first read.

    // Reads what the file holds beyond the last read, up to its size now. Any thread, one at a
    // time; a line the plugin wrote before this call began is handed over when it returns.
    void readAvailable();
    // Reads every `interval` on a thread of its own until the follower goes.
    void start(std::chrono::milliseconds interval);

    // Lines the log lost: dropped by the logging library's rate bound, as its lines say (of the
    // whole plugin and of each camera), and lines too long to keep here.
    std::int64_t linesLost() const;

private:
    LogFollower(int fd, std::string path, std::uint64_t offset);
    // Reads `m_fd` up to its size now. Call with m_mutex held.
    void readToSize();
    // Whether the path names another regular file than the one read, which is then read instead
    // from its start. Call with m_mutex held.
    bool followPath();
    void consume(std::string_view data);
    void deliver(std::string_view line);

    int m_fd;
    const std::string m_path;
    mutable std::mutex m_mutex;
    std::uint64_t m_offset; //< Read up to here.
    std::vector<char> m_piece; //< kReadSize bytes.
    std::string m_partLine; //< The start of a line whose line feed is not read yet.
    bool m_skippingLine = false; //< In a line too long to keep, until its line feed.
    Listener* m_listener = nullptr;
    Echo m_echo;
    std::int64_t m_linesLost = 0;

    std::mutex m_threadMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

// The plugin's log as a host that loads the plugin into its own process watches it: a file of
// its own in a new temporary directory, named to the plugin through VEK_LOG_FILE, with
// VEK_LOG_LEVEL, while this lives (the plugin's logging library reads them when the plugin is
// loaded: make this before, and unload the plugin before this goes). Every query reads what the
// file holds beyond what was read, so a line the plugin wrote before the query began is seen.
class PluginLogFile
{
public:
    // Names a new file to the plugin, to be written at `level` (vek/utils/log.h). When the
    // directory or the file cannot be made, nothing is named and error() says why.
    explicit PluginLogFile(int level);
    ~PluginLogFile(); //< Restores the variables as they were and removes the directory.
    PluginLogFile(const PluginLogFile&) = delete;
    PluginLogFile& operator=(const PluginLogFile&) = delete;

    bool isOpen() const { return m_follower != nullptr; }
    const std::string& error() const { return m_error; }
    const std::string& path() const { return m_path; }

    struct Entry
    {
        int level = 0;
        std::string context; //< What the line is about (a camera's host:port), or empty.
        std::string line; //< The text, as written (escaped where it had to be).
        std::string formatted; //< The whole line, as the file has it, without its line feed.
    };
    std::vector<std::string> lines() const; //< The texts of the lines, in order.
    std::vector<Entry> entries() const; //< Every line of the logging library's form, in order.
    // Lines of the file that do not have the logging library's form (a line broken in two, say).
    std::size_t foreignLines() const;
    bool waitForLine(const std::string& substring, std::chrono::milliseconds timeout) const;
    std::size_t countLines(const std::string& substring) const;
    // Forgets what was read so far: the queries see what the plugin writes from now on.
    void clear();
    // Everything the file holds, for a test's failure report.
    std::string text() const;

private:
    void onLine(std::string_view line); //< On the reading thread, under the follower's lock.
    void readAvailable() const;

    struct SavedVariable
    {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<SavedVariable> m_saved;
    std::string m_error;
    std::string m_directory;
    std::string m_path;
    std::unique_ptr<LogFollower> m_follower;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::size_t m_foreignLines = 0;
};

} // namespace vca_host
