/*
 * Takes every record of the logging library, once the constructor has made the object its sink,
 * and passes it to the open file, to the live table or to standard error. One mutex guards the
 * file, the echo flag and the table pointer, so the destination can change while other threads
 * log. Lines read back from a file come in through echo(), which leaves the file alone.
 */
#include "host_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <vca_host/shown_text.h>

#include "live_table.h"

namespace vca_host {

HostLog::HostLog()
{
    vek::utils::log::setSink(this);
}

HostLog::~HostLog()
{
    // The sink is withdrawn before the file is closed, so that later records are not sent to a
    // closed stream.
    vek::utils::log::setSink(nullptr);
    if (m_file)
        std::fclose(m_file);
}

bool HostLog::open(const std::string& path, bool echoed)
{
    // Opened before any member changes: on failure the lines keep going where they went.
    std::FILE* file = nullptr;
    if (path != "-")
    {
        // Mode 0640, as the plugin's logging library makes its files: the log names the cameras.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0)
            return false;
        file = ::fdopen(fd, "a");
        if (!file)
        {
            ::close(fd);
            return false;
        }
    }
    std::lock_guard lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = file;
    // For "-" this stays false even when echoing was asked for, as there is no file to read back.
    m_echoed = file && echoed;
    return true;
}

bool HostLog::toStandardError() const
{
    std::lock_guard lock(m_mutex);
    return m_file == nullptr || m_echoed;
}

void HostLog::setLiveTable(LiveTable* table)
{
    std::lock_guard lock(m_mutex);
    m_table = table;
}

void HostLog::write(const vek::utils::log::Record& record)
{
    const std::string_view formatted = record.formatted;

    std::lock_guard lock(m_mutex);
    if (!m_file && m_table)
    {
        std::string_view text = formatted;
        // The table adds a line feed to each line it prints.
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        m_table->above(stderr, std::string(text));
        return;
    }
    std::FILE* stream = m_file ? m_file : stderr;
    std::fwrite(formatted.data(), 1, formatted.size(), stream);
    std::fflush(stream);
}

void HostLog::echo(std::string_view line)
{
    // The logging library escapes control characters, not every character that reorders text.
    std::string text = shownText(line);
    std::lock_guard lock(m_mutex);
    if (m_table)
    {
        m_table->above(stderr, text);
        return;
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace vca_host
