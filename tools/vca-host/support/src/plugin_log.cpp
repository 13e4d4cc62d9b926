/*
 * Follows a growing log file and splits it into whole lines, and on top of that keeps the lines of
 * a plugin loaded into this process so that they can be queried. Bytes go from readAvailable
 * through readToSize and consume to deliver, which calls the echo and the listener with the
 * follower's mutex held. PluginLogFile collects its entries through the echo, locking its own
 * mutex inside the follower's. Its queries must therefore read first and lock afterwards, or two
 * threads could block each other.
 */
#include <vca_host/plugin_log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace vca_host {

namespace {

constexpr std::string_view kFloodPrefix = "Log flood: ";

} // namespace

std::int64_t droppedLinesReported(std::string_view text)
{
    if (!text.starts_with(kFloodPrefix))
        return 0;
    text.remove_prefix(kFloodPrefix.size());
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // "Log flood: 12 lines dropped" gives 12. Text without digits, a number too large for 64 bits
    // or other words after the number give 0.
    if (error != std::errc() || end == text.data()
        || !std::string_view(end, text.data() + text.size()).starts_with(" lines dropped"))
        return 0;
    return count;
}

std::unique_ptr<LogFollower> LogFollower::open(const std::string& path, bool fromStart, std::string* error)
{
    // Not blocking, so that a pipe opened by mistake does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        *error = std::strerror(errno);
        return nullptr;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        *error = "it is no regular file";
        ::close(fd);
        return nullptr;
    }
    // From here the follower owns the descriptor and closes it. Starting at the current size may
    // land inside a line, whose remainder is then delivered as a line. The constructor is private,
    // so std::make_unique cannot call it.
    return std::unique_ptr<LogFollower>(
        new LogFollower(fd, path, fromStart ? 0 : static_cast<std::uint64_t>(status.st_size)));
}

LogFollower::LogFollower(int fd, std::string path, std::uint64_t offset):
    m_fd(fd),
    m_path(std::move(path)),
    m_offset(offset),
    m_piece(kReadSize)
{
}

LogFollower::~LogFollower()
{
    {
        // Set under the mutex the thread waits with, so that the wake-up cannot fall between its
        // check of the flag and its wait.
        std::lock_guard lock(m_threadMutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // This last read still calls the echo and the listener, so both must be alive until the
    // destructor ends. A final line without its line feed is not delivered.
    readAvailable();
    ::close(m_fd);
}

void LogFollower::setListener(Listener* listener)
{
    // Waits for a read in progress, so the old listener is not called once this returns. Calling
    // it from onLine would deadlock, as the reader holds this mutex.
    std::lock_guard lock(m_mutex);
    m_listener = listener;
}

void LogFollower::setEcho(Echo echo)
{
    std::lock_guard lock(m_mutex);
    m_echo = std::move(echo);
}

void LogFollower::start(std::chrono::milliseconds interval)
{
    // Call at most once: assigning over a running std::thread ends the process.
    m_thread = std::thread(
        [this, interval]
        {
            std::unique_lock lock(m_threadMutex);
            while (!m_wake.wait_for(lock, interval, [this] { return m_stopping; }))
            {
                // Released while reading, so that the destructor can set the flag meanwhile; the
                // next wait tests it before sleeping.
                lock.unlock();
                readAvailable();
                lock.lock();
            }
        });
}

std::int64_t LogFollower::linesLost() const
{
    std::lock_guard lock(m_mutex);
    return m_linesLost;
}

void LogFollower::readAvailable()
{
    std::lock_guard lock(m_mutex);
    readToSize();
    // The file is read to its end before the new one: the writer opened that one after its
    // last line to the old one.
    if (followPath())
        readToSize();
}

bool LogFollower::followPath()
{
    struct stat atPath = {};
    struct stat current = {};
    // A rename keeps device and inode, so a difference means that the path names a new file. While
    // the path names nothing, the old file stays in use.
    if (::stat(m_path.c_str(), &atPath) != 0 || !S_ISREG(atPath.st_mode) || ::fstat(m_fd, &current) != 0
        || (atPath.st_dev == current.st_dev && atPath.st_ino == current.st_ino))
    {
        return false;
    }
    // Opened before the old descriptor is closed: on failure the old file is still followed and
    // the next read tries again.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(m_fd);
    m_fd = fd;
    m_offset = 0;
    m_partLine.clear();
    m_skippingLine = false;
    return true;
}

void LogFollower::readToSize()
{
    struct stat status = {};
    if (::fstat(m_fd, &status) != 0)
        return;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < m_offset)
    {
        // Cut short by someone: read it again from its start.
        m_offset = 0;
        m_partLine.clear();
        m_skippingLine = false;
    }
    // Up to the size now only, so that a plugin that writes without pause cannot keep this
    // call reading.
    while (m_offset < size)
    {
        // With 150000 bytes unread the pieces are 65536, 65536 and 18928 bytes.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, size - m_offset));
        const ssize_t got = ::pread(m_fd, m_piece.data(), wanted, static_cast<off_t>(m_offset));
        if (got < 0 && errno == EINTR)
            continue;
        // An error, or a file shortened since its size was taken, ends this read; the offset
        // counts only bytes received, so the next call resumes there.
        if (got <= 0)
            return;
        m_offset += static_cast<std::uint64_t>(got);
        consume(std::string_view(m_piece.data(), static_cast<std::size_t>(got)));
    }
}

// Pieces may end anywhere: "ab" followed by "c\nde" delivers "abc" and keeps "de" for the next
// call.
void LogFollower::consume(std::string_view data)
{
    while (!data.empty())
    {
        const std::size_t lineFeed = data.find('\n');
        const std::string_view piece = data.substr(0, lineFeed);
        data.remove_prefix(lineFeed == std::string_view::npos ? data.size() : lineFeed + 1);
        if (m_skippingLine)
        {
            m_skippingLine = lineFeed == std::string_view::npos;
            continue;
        }
        if (m_partLine.size() + piece.size() > kLineBytesMax)
        {
            // Too long to keep: its beginning is echoed, nothing of it is counted.
            m_partLine.append(piece.substr(0, kLineBytesMax - m_partLine.size()));
            if (m_echo)
                m_echo(m_partLine + "... (vca-host: a line longer than " + std::to_string(kLineBytesMax)
                    + " bytes, cut short)");
            // Counted once per line, since the rest is skipped up to its line feed, unless that
            // was already in this piece.
            ++m_linesLost;
            m_partLine.clear();
            m_skippingLine = lineFeed == std::string_view::npos;
            continue;
        }
        if (lineFeed == std::string_view::npos)
        {
            m_partLine.append(piece);
            continue;
        }
        if (m_partLine.empty())
        {
            // A line whole within the piece is passed on without a copy; the view is valid only
            // during the call, as the buffer is reused.
            deliver(piece);
            continue;
        }
        m_partLine.append(piece);
        deliver(m_partLine);
        m_partLine.clear();
    }
}

void LogFollower::deliver(std::string_view line)
{
    // Before parsing, so that the echo also gets lines that lack the library's form.
    if (m_echo)
        m_echo(line);
    const std::optional<LogLine> parsed = vek::utils::log::parseFormattedLine(line);
    if (!parsed)
        return;
    // Also in a camera's context: no statement's text can start so, as every one starts with
    // its print prefix.
    m_linesLost += droppedLinesReported(parsed->text);
    if (m_listener)
        m_listener->onLine(*parsed);
}

PluginLogFile::PluginLogFile(int level)
{
    std::string directory = (std::filesystem::temp_directory_path() / "vca_plugin_log_XXXXXX").string();
    // Replaces the X characters in place, hence the modifiable string. m_directory is set only on
    // success, so the destructor removes only a directory made here.
    if (::mkdtemp(directory.data()) == nullptr)
    {
        m_error = std::string("no temporary directory: ") + std::strerror(errno);
        return;
    }
    m_directory = directory;
    m_path = directory + "/plugin.log";
    // The file exists before the plugin appends to it, so that it can be followed from its start.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        m_error = m_path + ": " + std::strerror(errno);
        return;
    }
    ::close(fd);
    m_follower = LogFollower::open(m_path, /*fromStart*/ true, &m_error);
    if (!m_follower)
        return;
    // The echo rather than a listener, because foreign lines must be counted too. No reading
    // thread is started: the queries do the reading.
    m_follower->setEcho([this](std::string_view line) { onLine(line); });
    for (const auto& [name, value]: {std::pair<const char*, std::string>{"VEK_LOG_FILE", m_path},
             std::pair<const char*, std::string>{"VEK_LOG_LEVEL", std::to_string(level)}})
    {
        // Copied before setenv, which may invalidate the pointer. An unset variable is kept apart
        // from an empty one, so that it can be unset again.
        const char* previous = std::getenv(name);
        m_saved.push_back({name, previous ? std::optional<std::string>(previous) : std::nullopt});
        ::setenv(name, value.c_str(), 1);
    }
}

PluginLogFile::~PluginLogFile()
{
    for (const SavedVariable& saved: m_saved)
    {
        if (saved.value)
            ::setenv(saved.name.c_str(), saved.value->c_str(), 1);
        else
            ::unsetenv(saved.name.c_str());
    }
    // Must go before the directory, and explicitly: its last read calls onLine, which uses m_mutex
    // and m_entries, and as members those would be destroyed before it.
    m_follower.reset();
    if (!m_directory.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }
}

void PluginLogFile::onLine(std::string_view line)
{
    const std::optional<LogLine> fields = vek::utils::log::parseFormattedLine(line);
    std::lock_guard lock(m_mutex);
    if (!fields)
    {
        ++m_foreignLines;
        return;
    }
    m_entries.push_back(
        Entry{fields->level, std::string(fields->context), std::string(fields->text), std::string(line)});
}

void PluginLogFile::readAvailable() const
{
    if (m_follower)
        m_follower->readAvailable();
}

std::vector<std::string> PluginLogFile::lines() const
{
    // Before the lock, here and in the other queries: reading calls onLine, which takes m_mutex
    // itself.
    readAvailable();
    std::lock_guard lock(m_mutex);
    std::vector<std::string> result;
    result.reserve(m_entries.size());
    for (const Entry& entry: m_entries)
        result.push_back(entry.line);
    return result;
}

std::vector<PluginLogFile::Entry> PluginLogFile::entries() const
{
    readAvailable();
    std::lock_guard lock(m_mutex);
    return m_entries;
}

std::size_t PluginLogFile::foreignLines() const
{
    readAvailable();
    std::lock_guard lock(m_mutex);
    return m_foreignLines;
}

bool PluginLogFile::waitForLine(const std::string& substring, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks before testing the deadline, so a timeout of zero still checks once. A matching line
    // read earlier counts, unless clear() dropped it.
    while (countLines(substring) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::size_t PluginLogFile::countLines(const std::string& substring) const
{
    readAvailable();
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(),
        [&](const Entry& entry) { return entry.line.find(substring) != std::string::npos; }));
}

void PluginLogFile::clear()
{
    // Reads first, so that lines already written are forgotten too instead of turning up in the
    // next query.
    readAvailable();
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_foreignLines = 0;
}

std::string PluginLogFile::text() const
{
    // Reads the file itself, so clear() has no effect here and an unfinished last line is
    // included.
    std::ifstream file(m_path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
}

} // namespace vca_host
