#pragma once

// What vca-host prints: readable lines, or one JSON object per line with --json. Every line
// is written whole and flushed at once, from whichever thread produced it. Lines about one
// of several cameras carry the camera (its url without user information, and its name).

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <QtCore/QJsonObject>

#include <vca_host/support.h>

namespace vca_host {

class LiveTable;
struct CameraEntry;

// "error 4 (networkError: ...)": a host error code with the SDK's name for it and what it means
// of the plugin's call.
std::string errorText(int error);

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// What the host knows of the camera's rules when it reads a device manifest.
enum class RulesState
{
    enabledRule, //< The manifest lists event types: a rule is enabled.
    noEnabledRule, //< The rules were read, none is enabled.
    unread, //< The rules could not be read: the plugin's log says so.
    untold, //< The plugin's log cannot be read back to tell.
};

// The device manifest as the text output shows it: the manifest, or why it is empty.
std::string deviceManifestText(const std::string& manifest, RulesState rules);

class Output
{
public:
    explicit Output(bool json):
        m_json(json)
    {
    }

    bool json() const { return m_json; }

    // While set, lines go above the live table on the terminal instead of straight out.
    void setLiveTable(LiveTable* table) const;
    // After this nothing more is printed (threads still running at the end stay silent).
    void close() const;

    // A step of the run, for people; nothing in JSON mode.
    void step(const std::string& text) const;
    // A failure, for people and scripts alike: standard error.
    void failure(const std::string& text) const;

    // `camera` is null in a run of one camera (--url).
    void plugin(const std::string& name, const std::string& version, const std::string& driverManifest) const;
    void deviceManifest(const std::string& text, RulesState rules, const CameraEntry* camera = nullptr) const;
    // `startMs` is printed only for a camera of several; `reason` for every failed start.
    void start(int error, const CameraEntry* camera = nullptr, std::int64_t startMs = 0,
        const std::string& reason = {}) const;
    void event(const RecordedPacket& packet, const CameraEntry* camera = nullptr) const;
    void stop(int error, const CameraEntry* camera = nullptr) const;
    // A JSON object of its own kind (such as the summary), in JSON mode only.
    void object(const QJsonObject& object) const;

private:
    void writeLine(std::FILE* stream, const std::string& line) const;
    void writeObject(QJsonObject object, const CameraEntry* camera) const;

    bool m_json;
    mutable std::mutex m_mutex;
    mutable LiveTable* m_table = nullptr;
    mutable bool m_closed = false;
};

} // namespace vca_host
