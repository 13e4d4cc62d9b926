#pragma once

// What vca-host prints: readable lines, or one JSON object per line with --json. Every line
// is written whole and flushed at once, from whichever thread produced it.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <vca_host/support.h>

namespace vca_host {

std::string jsonString(std::string_view text);

class Output
{
public:
    explicit Output(bool json):
        m_json(json)
    {
    }

    bool json() const { return m_json; }

    // A step of the run, for people; nothing in JSON mode.
    void step(const std::string& text) const;
    // A failure, for people and scripts alike: standard error.
    void failure(const std::string& text) const;

    void plugin(const std::string& name, const std::string& driverManifest) const;
    void deviceManifest(const std::string& text) const;
    void start(int error) const;
    void event(const RecordedPacket& packet) const;
    void stop(int error) const;

private:
    void writeLine(std::FILE* stream, const std::string& line) const;

    bool m_json;
};

} // namespace vca_host
