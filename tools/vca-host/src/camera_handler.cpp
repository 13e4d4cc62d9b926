/*
 * Counts and prints the events of one camera and measures how punctually each stop follows its
 * start. Packets are counted on arrival but held back from printing until announce(). stopped()
 * settles the events still running, and starting() opens the next run. A mutex guards the shared
 * state, so callbacks and stats() may come from different threads.
 */
#include "camera_handler.h"

#include <cmath>

namespace vca_host {

namespace sdk = vek::sdk;

void CameraStats::add(const CameraStats& other)
{
    packets += other.packets;
    startedPackets += other.startedPackets;
    stoppedPackets += other.stoppedPackets;
    stopsOnTime += other.stopsOnTime;
    stopsEarly += other.stopsEarly;
    stopsLate += other.stopsLate;
    stopsUnmatched += other.stopsUnmatched;
    packetsAfterStop += other.packetsAfterStop;
    eventsEndedByStop += other.eventsEndedByStop;
    eventsLeftRunning += other.eventsLeftRunning;
    eventsRunning += other.eventsRunning;
    // Compares by size but keeps the sign: -300 replaces 200.
    if (std::fabs(other.largestStopErrorMs) > std::fabs(largestStopErrorMs))
        largestStopErrorMs = other.largestStopErrorMs;
}

CameraHandler::CameraHandler(const CameraEntry& camera, const Output& output, HandlerSettings settings):
    m_camera(camera),
    m_output(output),
    m_settings(settings)
{
}

void CameraHandler::handleMetadata(sdk::Error error, sdk::metadata::MetadataPacket* packet)
{
    // Done before locking, as it needs no shared state.
    const RecordedPacket record = readPacket(error, packet);
    std::lock_guard lock(m_mutex);
    ++m_stats.packets;
    if (m_stopped)
        ++m_stats.packetsAfterStop;
    for (const RecordedEvent& event: record.events)
        count(event, record.receivedAt);
    if (!m_announced)
        m_held.push_back(record);
    else
        print(record);
}

void CameraHandler::announce()
{
    std::lock_guard lock(m_mutex);
    m_announced = true;
    // Printed under the lock, so a packet arriving meanwhile comes after the held ones.
    for (const RecordedPacket& record: m_held)
        print(record);
    m_held.clear();
}

void CameraHandler::stopped()
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    m_stats.runningAtStop.clear();
    for (const auto& [type, description]: m_running)
    {
        // Past the hold time and tolerance the stop was overdue; before that, stopping the camera
        // cut the event short.
        if (now - m_lastStarted[type] > kEventHoldTime + kStopTolerance)
            ++m_stats.eventsLeftRunning;
        else
            ++m_stats.eventsEndedByStop;
        m_stats.runningAtStop.push_back(description);
    }
    m_running.clear();
    m_stats.eventsRunning = 0;
}

void CameraHandler::starting()
{
    std::lock_guard lock(m_mutex);
    m_stopped = false;
}

CameraStats CameraHandler::stats() const
{
    std::lock_guard lock(m_mutex);
    CameraStats stats = m_stats;
    // After a stop m_running is empty, and the list saved by stopped() is the one to report.
    if (!m_stopped)
    {
        stats.runningAtStop.clear();
        for (const auto& running: m_running)
            stats.runningAtStop.push_back(running.second);
    }
    return stats;
}

// The caller must hold m_mutex.
void CameraHandler::count(const RecordedEvent& event, std::chrono::steady_clock::time_point at)
{
    // Without a set of types, no event is tracked as running.
    const bool timed =
        m_settings.stateDependentTypes && m_settings.stateDependentTypes->contains(event.eventTypeIdText);
    m_stats.lastEvent = (event.active ? "+" : "-") + event.description;
    if (event.active)
    {
        ++m_stats.startedPackets;
        // A repeated start moves the time, so a stop is measured from the latest one.
        m_lastStarted[event.eventTypeIdText] = at;
        if (timed)
            m_running[event.eventTypeIdText] = event.caption;
    }
    else
    {
        ++m_stats.stoppedPackets;
        m_running.erase(event.eventTypeIdText);
        const auto started = m_lastStarted.find(event.eventTypeIdText);
        if (started == m_lastStarted.end())
        {
            ++m_stats.stopsUnmatched;
        }
        else
        {
            // Negative is early: a stop 200 ms after the hold time has run out gives 200. An error
            // equal to the tolerance is still on time.
            const double errorMs =
                std::chrono::duration<double, std::milli>(at - started->second - kEventHoldTime).count();
            const double toleranceMs = std::chrono::duration<double, std::milli>(kStopTolerance).count();
            if (errorMs < -toleranceMs)
                ++m_stats.stopsEarly;
            else if (errorMs > toleranceMs)
                ++m_stats.stopsLate;
            else
                ++m_stats.stopsOnTime;
            if (std::fabs(errorMs) > std::fabs(m_stats.largestStopErrorMs))
                m_stats.largestStopErrorMs = errorMs;
        }
    }
    m_stats.eventsRunning = static_cast<int>(m_running.size());
}

void CameraHandler::print(const RecordedPacket& record) const
{
    // A null camera leaves the line untagged.
    if (m_settings.printEvents)
        m_output.event(record, m_settings.tagged ? &m_camera : nullptr);
}

} // namespace vca_host
