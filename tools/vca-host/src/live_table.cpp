#include "live_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vca_host {

LiveTable::LiveTable(std::FILE* terminal):
    m_terminal(terminal)
{
}

void LiveTable::above(std::FILE* stream, const std::string& line)
{
    std::lock_guard lock(m_mutex);
    m_pending.emplace_back(stream, line);
}

void LiveTable::eraseLocked()
{
    // Back to the first row of the table, then clear from there to the end of the screen.
    if (m_drawnRows > 0)
        std::fprintf(m_terminal, "\r\x1b[%dA\x1b[J", m_drawnRows);
    m_drawnRows = 0;
}

void LiveTable::flushPendingLocked()
{
    for (const auto& [stream, line]: m_pending)
    {
        // Standard error may be the same terminal: keep the order of the lines.
        std::fflush(m_terminal);
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
    }
    m_pending.clear();
}

void LiveTable::draw(const std::vector<std::string>& rows)
{
    std::lock_guard lock(m_mutex);
    eraseLocked();
    flushPendingLocked();
    // A row wider than the terminal would wrap and spoil the count of rows to erase.
    winsize size{};
    const std::size_t width =
        ::ioctl(fileno(m_terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1U : 200U;
    for (const std::string& row: rows)
    {
        std::fputs(row.substr(0, width).c_str(), m_terminal);
        std::fputs("\x1b[K\n", m_terminal);
    }
    m_drawnRows = static_cast<int>(rows.size());
    std::fflush(m_terminal);
}

void LiveTable::finish()
{
    std::lock_guard lock(m_mutex);
    eraseLocked();
    flushPendingLocked();
    std::fflush(m_terminal);
}

} // namespace vca_host
