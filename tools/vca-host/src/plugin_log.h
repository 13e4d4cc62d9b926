#pragma once

// The plugin's log read back by vca-host: the file that vca-host names for the plugin
// (VEK_LOG_FILE, or its own log file for a plugin that shares vca-host's logging library),
// followed as it grows. Every line tells the thread that wrote it and, for a camera's manager,
// the camera's address; that is how vca-host tells why a start failed (the plugin writes the
// failing step on the thread that called the start, before the start returns) and how a
// camera's notification connection fares. Both builds of the plugin reach vca-host this way.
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

namespace vca_host {

// One line as the logging library formats it, without its line feed:
// "2024-05-06 07:08:09.123 TRACE   vca_metadata_plugin [1234] [10.0.0.5:80] text".
struct LogLine
{
    long thread = 0;
    std::string_view tag;
    std::string_view context; //< Empty when the line is about no object in particular.
    std::string_view text; //< As written: control characters and bytes that are not UTF-8 escaped.
};

// Nullopt when `line` does not have that form.
std::optional<LogLine> parseLogLine(std::string_view line);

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

} // namespace vca_host
