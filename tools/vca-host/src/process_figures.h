#pragma once

// What this process holds, read from /proc/self: open descriptors, threads and resident
// memory. A long run compares them before the plugin is loaded, while it runs and after it
// is unloaded.

#include <cstdint>
#include <string>
#include <vector>

#include <QtCore/QJsonObject>

namespace vca_host {

struct ProcessFigures
{
    int descriptors = -1; //< Entries of /proc/self/fd, the one reading them excluded; -1 unknown.
    int threads = -1; //< Entries of /proc/self/task; -1 unknown.
};

ProcessFigures readProcessFigures();
// VmRSS of /proc/self/status in KiB; -1 when it cannot be read.
std::int64_t residentKiB();

// What a --cameras run measures of its process, for its summary.
struct RunFigures
{
    ProcessFigures beforeLoad; //< Before the plugin was loaded.
    ProcessFigures afterUnload; //< After it was released and unloaded; -1 when it was not.
    int rssIntervalSeconds = 10;
    std::vector<std::int64_t> rssKiB; //< At the start and every rssIntervalSeconds, the last at the end.
};

// Adds the figures to a JSON summary, and says them in a line for people.
void addRunFigures(QJsonObject& summary, const RunFigures& figures);
std::string runFiguresLine(const RunFigures& figures);

} // namespace vca_host
