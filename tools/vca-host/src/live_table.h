#pragma once

// The live view of a run of many cameras on a terminal: a table redrawn in place at the
// bottom (one row per camera, or one summary line when there are too many to show), with
// every other line of output and log printed above it at the next redraw.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vca_host {

class LiveTable
{
public:
    // Writes to `terminal` (standard output).
    explicit LiveTable(std::FILE* terminal);

    // Any thread: `line` is printed above the table (on `stream`) at the next draw.
    void above(std::FILE* stream, const std::string& line);
    // Replaces the table drawn last by the pending lines and then `rows`.
    void draw(const std::vector<std::string>& rows);
    // Erases the table and prints what is pending; the terminal scrolls normally again.
    void finish();

private:
    void eraseLocked();
    void flushPendingLocked();

    std::FILE* m_terminal;
    std::mutex m_mutex;
    std::vector<std::pair<std::FILE*, std::string>> m_pending;
    int m_drawnRows = 0;
};

} // namespace vca_host
