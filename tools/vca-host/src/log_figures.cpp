#include "log_figures.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace vca_host {

std::string failureReason(const ThreadNote& note)
{
    // A manager's line begins with its source file ("manager.cpp: ").
    std::string_view text = note.last;
    if (const std::size_t source = text.find(".cpp: "); source != std::string_view::npos)
        text.remove_prefix(source + 6);
    if (!text.starts_with("Cause: ") || note.beforeLast.empty())
        return note.last;
    return note.beforeLast + " " + std::string(text);
}

LogFigures::LogFigures(LogFollower* log):
    m_log(log)
{
    if (m_log)
        m_log->setListener(this);
}

LogFigures::~LogFigures()
{
    detach();
}

void LogFigures::detach()
{
    if (m_log)
        m_log->setListener(nullptr);
}

void LogFigures::readAvailable()
{
    if (m_log)
        m_log->readAvailable();
}

std::int64_t LogFigures::linesLost() const
{
    return m_log ? m_log->linesLost() : 0;
}

void LogFigures::beginNote(long thread)
{
    if (!m_log)
        return;
    m_log->readAvailable();
    std::lock_guard lock(m_mutex);
    m_threadNotes[thread] = ThreadNote{};
}

ThreadNote LogFigures::endNote(long thread)
{
    if (!m_log)
        return {};
    m_log->readAvailable();
    std::lock_guard lock(m_mutex);
    return std::exchange(m_threadNotes[thread], ThreadNote{});
}

void LogFigures::learnContext(std::size_t camera, const std::string& context)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::size_t>& cameras = m_byContext[context];
    // A restarted camera's new manager writes in the same context.
    if (std::find(cameras.begin(), cameras.end(), camera) != cameras.end())
        return;
    cameras.push_back(camera);
    // Cameras that share an address cannot be told apart in the log: none of them is counted.
    for (const std::size_t same: cameras)
        m_cameras[same] = ConnectionStats{cameras.size() == 1};
}

void LogFigures::disconnected(std::size_t camera)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = m_cameras.find(camera); found != m_cameras.end())
        found->second.connected = false;
}

ConnectionStats LogFigures::stats(std::size_t camera) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_cameras.find(camera);
    return found == m_cameras.end() ? ConnectionStats{} : found->second;
}

void LogFigures::onLine(const LogLine& logLine)
{
    std::lock_guard lock(m_mutex);
    if (const auto note = m_threadNotes.find(logLine.thread); note != m_threadNotes.end())
    {
        note->second.beforeLast = std::exchange(note->second.last, std::string(logLine.text));
        if (!logLine.context.empty())
            note->second.context.assign(logLine.context);
    }
    if (logLine.context.empty())
        return;
    const auto found = m_byContext.find(logLine.context);
    if (found == m_byContext.end() || found->second.size() != 1)
        return;
    const std::string_view line = logLine.text;
    ConnectionStats& stats = m_cameras[found->second.front()];
    if (line.find("Message received. Type = ") != std::string_view::npos)
    {
        ++stats.messages;
    }
    else if (line.find("Connection to VCA camera notification server established") != std::string_view::npos)
    {
        stats.connected = true;
        ++stats.connections;
    }
    else if (line.find("Next connection attempt in") != std::string_view::npos)
    {
        stats.connected = false;
        ++stats.reconnects;
    }
    else if (line.find("VCA metadata manager destroyed") != std::string_view::npos)
    {
        stats.connected = false;
    }
}

} // namespace vca_host
