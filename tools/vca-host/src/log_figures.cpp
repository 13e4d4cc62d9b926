/*
 * Turns the plugin's log lines into two kinds of figures: notes by host thread, kept between
 * beginNote() and endNote(), and connection counts by context, kept once learnContext() has tied a
 * camera to one. Lines arrive through onLine(), which locks m_mutex itself; the methods that read
 * the log therefore do so before they lock it, or they would deadlock. Without a log the reading
 * methods do nothing and the figures stay empty.
 */
#include "log_figures.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <vek/mediaserver_plugins/metadata/vca/log_phrases.h>

namespace vca_host {

namespace phrases = vek::mediaserver_plugins::metadata::vca::log_phrases;

std::string failureReason(const ThreadNote& note)
{
    const std::string_view cause = phrases::managerStatement(note.last);
    // A cause with no line before it is returned as it stands.
    if (!cause.starts_with(phrases::kCause) || note.beforeLast.empty())
        return note.last;
    return note.beforeLast + " " + std::string(cause);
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
    // m_log is kept, so linesLost() still answers after this, and the destructor can call it
    // again. The follower must therefore outlive this object.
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
    // Lines still unread belong to earlier calls; reading them before the reset keeps them out of
    // the new note.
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
    // The entry stays in the map, emptied, so lines this thread writes later are noted too until
    // beginNote() clears them.
    return std::exchange(m_threadNotes[thread], ThreadNote{});
}

void LogFigures::learnContext(std::size_t camera, const std::string& context)
{
    std::lock_guard lock(m_mutex);
    // Creates the entry when the context is new. onLine() skips contexts without an entry, so
    // counting begins here. If cameras 0 and 2 learn the same context, both point to one Address
    // with sharedBy 2.
    Address& address = m_byContext[context];
    // A restarted camera's new manager writes in the same context.
    if (std::find(address.cameras.begin(), address.cameras.end(), camera) != address.cameras.end())
        return;
    address.cameras.push_back(camera);
    address.stats.known = true;
    address.stats.sharedBy = static_cast<int>(address.cameras.size());
    m_cameras[camera] = &address;
}

void LogFigures::disconnected(std::size_t camera)
{
    // The lines written before the stop come first: they may open the connection it closes.
    readAvailable();
    std::lock_guard lock(m_mutex);
    if (const auto found = m_cameras.find(camera); found != m_cameras.end())
    {
        Address& address = *found->second;
        address.live = std::max(0, address.live - 1);
        // With two connections open at a shared address, stopping one camera leaves live at 1 and
        // the address connected.
        address.stats.connected = address.live > 0;
    }
}

ConnectionStats LogFigures::stats(std::size_t camera) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_cameras.find(camera);
    return found == m_cameras.end() ? ConnectionStats{} : found->second->stats;
}

LogTotals LogFigures::totals() const
{
    std::lock_guard lock(m_mutex);
    LogTotals totals;
    // Goes by address, not by camera: cameras that share one point to the same figures, and their
    // messages would be added twice.
    for (const auto& [context, address]: m_byContext)
    {
        const ConnectionStats& stats = address.stats;
        const int cameras = static_cast<int>(address.cameras.size());
        totals.cameras += cameras;
        totals.sharedAddresses += cameras > 1 ? 1 : 0;
        // Cameras at one address: as many connected as were connected at one time, at least.
        totals.connected += std::min(cameras, stats.connectedAtOnce);
        // Capped because connections can outnumber cameras: one camera with live at 2 counts as 1,
        // three cameras with live at 2 count as 2.
        totals.connectedNow += std::min(cameras, address.live);
        totals.reconnects += stats.reconnects;
        totals.messages += stats.messages;
    }
    return totals;
}

void LogFigures::onLine(const LogLine& logLine)
{
    std::lock_guard lock(m_mutex);
    if (const auto note = m_threadNotes.find(logLine.thread); note != m_threadNotes.end())
    {
        // Each line pushes the previous one back: after A, B and C, last is C and beforeLast is B.
        // This comes before the context check because a line without context still belongs to the
        // thread's call.
        note->second.beforeLast = std::exchange(note->second.last, std::string(logLine.text));
        if (!logLine.context.empty())
            note->second.context.assign(logLine.context);
        if (phrases::managerStatement(logLine.text).starts_with(phrases::kRulesStateUnread))
            note->second.rulesStateUnread = true;
    }
    if (logLine.context.empty())
        return;
    const auto found = m_byContext.find(logLine.context);
    if (found == m_byContext.end())
        return;
    // Only the manager's own statements count, matched at their head: a camera's text inside
    // a line (an event type, a rule's name) is no statement.
    const std::string_view statement = phrases::managerStatement(logLine.text);
    if (statement.empty())
        return;
    Address& address = found->second;
    ConnectionStats& stats = address.stats;
    if (statement.starts_with(phrases::kMessageReceived))
    {
        ++stats.messages;
    }
    else if (statement.starts_with(phrases::kConnected))
    {
        ++address.live;
        ++stats.connections;
        // A high-water mark that a broken connection does not lower: connect, connect, break,
        // connect gives live 1, 2, 1, 2, so connectedAtOnce is 2 while connections is 3.
        stats.connectedAtOnce = std::max(stats.connectedAtOnce, address.live);
    }
    else if (std::any_of(phrases::kReconnectionScheduled.begin(), phrases::kReconnectionScheduled.end(),
                 [&](std::string_view phrase) { return statement.starts_with(phrase); }))
    {
        // A connection that broke, or an attempt that failed (then none was open for it).
        if (!statement.starts_with(phrases::kConnectFailed) && !statement.starts_with(phrases::kSetUpFailed))
            address.live = std::max(0, address.live - 1);
        // Counts failed attempts as well as broken connections, though only the latter lower live.
        ++stats.reconnects;
    }
    stats.connected = address.live > 0;
}

} // namespace vca_host
