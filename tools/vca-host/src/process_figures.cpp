#include "process_figures.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include <QtCore/QJsonArray>

namespace vca_host {
namespace {

// Entries of a /proc directory other than "." and ".."; -1 when it cannot be read. The
// directory's own descriptor is among /proc/self/fd while it is read: `excluded` says so.
int countEntries(const char* path, int excluded)
{
    DIR* directory = ::opendir(path);
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(directory))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    }
    ::closedir(directory);
    return count - excluded;
}

} // namespace

ProcessFigures readProcessFigures()
{
    // Some runtimes start a helper thread of their own with the first thread the process
    // starts (ThreadSanitizer does): one started and joined first counts it before and after.
    static const bool helpersStarted = []
    {
        std::thread([] {}).join();
        return true;
    }();
    (void) helpersStarted;
    return ProcessFigures{countEntries("/proc/self/fd", 1), countEntries("/proc/self/task", 0)};
}

std::int64_t residentKiB()
{
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return -1;
    std::int64_t kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
    {
        long long value = 0;
        if (std::sscanf(line, "VmRSS: %lld kB", &value) == 1)
        {
            kib = value;
            break;
        }
    }
    std::fclose(status);
    return kib;
}

void addRunFigures(QJsonObject& summary, const RunFigures& figures)
{
    // A figure that was not measured is left out.
    const auto insertKnown = [&](const char* key, int value)
    {
        if (value >= 0)
            summary.insert(key, value);
    };
    insertKnown("descriptorsBeforeLoad", figures.beforeLoad.descriptors);
    insertKnown("threadsBeforeLoad", figures.beforeLoad.threads);
    insertKnown("descriptorsAfterUnload", figures.afterUnload.descriptors);
    insertKnown("threadsAfterUnload", figures.afterUnload.threads);
    if (figures.rssKiB.empty())
        return;
    QJsonArray samples;
    for (const std::int64_t kib: figures.rssKiB)
        samples.append(static_cast<qint64>(kib));
    summary.insert("rssIntervalSeconds", figures.rssIntervalSeconds);
    summary.insert("rssKiB", samples);
    // The largest sample of the first minute and of the last one.
    const std::size_t perMinute = static_cast<std::size_t>(60 / std::max(1, figures.rssIntervalSeconds)) + 1;
    const auto& all = figures.rssKiB;
    const std::size_t firstEnd = std::min(all.size(), perMinute);
    const std::size_t lastBegin = all.size() > perMinute ? all.size() - perMinute : 0;
    summary.insert(
        "rssFirstMinuteKiB", static_cast<qint64>(*std::max_element(all.begin(), all.begin() + firstEnd)));
    summary.insert("rssLastMinuteKiB",
        static_cast<qint64>(
            *std::max_element(all.begin() + static_cast<std::ptrdiff_t>(lastBegin), all.end())));
}

std::string runFiguresLine(const RunFigures& figures)
{
    // A figure that was not measured is left out, and the line says why.
    const auto part = [](const char* what, int before, int after)
    {
        std::string text;
        if (before >= 0)
            text = std::to_string(before) + " before loading";
        if (after >= 0)
            text += (text.empty() ? "" : ", ") + std::to_string(after) + " after unloading";
        return text.empty() ? std::string() : std::string(what) + " " + text;
    };
    std::string line = "Process: ";
    const std::string descriptors =
        part("descriptors", figures.beforeLoad.descriptors, figures.afterUnload.descriptors);
    const std::string threads = part("threads", figures.beforeLoad.threads, figures.afterUnload.threads);
    line += descriptors + (descriptors.empty() || threads.empty() ? "" : "; ") + threads;
    if (descriptors.empty() && threads.empty())
        line += "descriptors and threads not known (/proc/self cannot be read)";
    else if (figures.afterUnload.descriptors < 0 && figures.afterUnload.threads < 0)
        line += " (none after unloading: the plugin stayed loaded, as a start was still running)";
    if (!figures.rssKiB.empty())
    {
        const auto [least, most] = std::minmax_element(figures.rssKiB.begin(), figures.rssKiB.end());
        line += "; resident memory " + std::to_string(*least / 1024) + " to " + std::to_string(*most / 1024)
            + " MiB, " + std::to_string(figures.rssKiB.back() / 1024) + " MiB at the end";
    }
    return line + ".";
}

} // namespace vca_host
