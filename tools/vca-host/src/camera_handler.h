#pragma once

// One camera's receiver of packets, as a media server has one per camera: it counts the
// packets, times the stops against the hold time of the event types that have a duration, and
// prints the events. The events that come before the camera's start line is printed wait for it.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vca_host/support.h>
#include <vek/sdk/metadata/plugin.h>

#include "cameras_file.h"
#include "output.h"

namespace vca_host {

// The stop timing: a stopped packet is on time when it comes this close to the hold time after
// the last started packet of its type.
inline constexpr std::chrono::milliseconds kEventHoldTime{3000};
inline constexpr std::chrono::milliseconds kStopTolerance{50};

struct CameraStats
{
    std::int64_t packets = 0;
    std::int64_t startedPackets = 0;
    std::int64_t stoppedPackets = 0;
    std::int64_t stopsOnTime = 0;
    std::int64_t stopsEarly = 0;
    std::int64_t stopsLate = 0;
    std::int64_t stopsUnmatched = 0; //< A stopped packet with no started packet of its type before.
    double largestStopErrorMs = 0.0; //< Stopped packet - last started packet - hold time, by magnitude.
    std::int64_t packetsAfterStop = 0; //< Delivered after stopFetchingMetadata returned (a fault).
    // Events still running when the camera was stopped: ended by the stop within the hold time
    // of their last started packet (by design without a stopped packet), or overdue (a fault).
    std::int64_t eventsEndedByStop = 0;
    std::int64_t eventsLeftRunning = 0;
    int eventsRunning = 0;
    std::string lastEvent;
    // The descriptions of the events running when the camera was last stopped, or now.
    std::vector<std::string> runningAtStop;

    // Adds `other`'s counts; the largest error is the larger by magnitude.
    void add(const CameraStats& other);
};

struct HandlerSettings
{
    const std::set<std::string>* stateDependentTypes = nullptr; //< guidToText of the types with a duration.
    bool printEvents = true;
    bool tagged = true; //< Lines carry the camera (false in a run of one camera).
};

class CameraHandler: public vek::sdk::metadata::MetadataHandler
{
public:
    CameraHandler(const CameraEntry& camera, const Output& output, HandlerSettings settings);

    void handleMetadata(vek::sdk::Error error, vek::sdk::metadata::MetadataPacket* packet) override;

    // The camera's start line is out: events are printed from now on.
    void announce();
    // stopFetchingMetadata returned: no packet may come until the next start. The events still
    // running end with the stop, without a stopped packet; one whose stopped packet was due
    // before the stop was left running.
    void stopped();
    // A start follows (a restart): packets are expected again.
    void starting();

    CameraStats stats() const;

private:
    void count(const RecordedEvent& event, std::chrono::steady_clock::time_point at);
    void print(const RecordedPacket& record) const;

    const CameraEntry& m_camera;
    const Output& m_output;
    const HandlerSettings m_settings;
    mutable std::mutex m_mutex;
    bool m_announced = false;
    bool m_stopped = false;
    std::vector<RecordedPacket> m_held;
    CameraStats m_stats;
    std::map<std::string, std::chrono::steady_clock::time_point> m_lastStarted;
    std::map<std::string, std::string> m_running; //< Type to its description.
};

} // namespace vca_host
