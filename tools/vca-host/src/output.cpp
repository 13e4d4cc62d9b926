#include "output.h"

#include <chrono>
#include <ctime>

namespace vca_host {

std::string jsonString(std::string_view text)
{
    std::string result = "\"";
    for (const char c: text)
    {
        switch (c)
        {
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
                    result += escaped;
                }
                else
                {
                    result += c;
                }
        }
    }
    result += '"';
    return result;
}

namespace {

std::string localTime(std::int64_t microseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1'000'000);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof(millis), ".%03d", static_cast<int>(microseconds / 1000 % 1000));
    return std::string(text) + millis;
}

} // namespace

void Output::writeLine(std::FILE* stream, const std::string& line) const
{
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

void Output::step(const std::string& text) const
{
    if (!m_json)
        writeLine(stdout, text);
}

void Output::failure(const std::string& text) const
{
    writeLine(stderr, "vca-host: " + text);
}

void Output::plugin(const std::string& name, const std::string& driverManifest) const
{
    if (m_json)
    {
        writeLine(stdout,
            "{\"kind\":\"plugin\",\"name\":" + jsonString(name)
                + ",\"driverManifest\":" + jsonString(driverManifest) + "}");
        return;
    }
    writeLine(stdout, "Plugin loaded: " + name);
    writeLine(stdout, "Driver manifest:\n" + driverManifest);
}

void Output::deviceManifest(const std::string& text) const
{
    if (m_json)
        writeLine(stdout, "{\"kind\":\"deviceManifest\",\"text\":" + jsonString(text) + "}");
    else
        writeLine(
            stdout, "Device manifest: " + (text.empty() ? std::string("(empty: no enabled rule)") : text));
}

void Output::start(int error) const
{
    if (m_json)
        writeLine(stdout, "{\"kind\":\"start\",\"error\":" + std::to_string(error) + "}");
    else
        writeLine(stdout, error == 0 ? "Start: ok" : "Start: failed with error " + std::to_string(error));
}

void Output::event(const RecordedPacket& packet) const
{
    for (const RecordedEvent& event: packet.events)
    {
        if (m_json)
        {
            char confidence[32];
            std::snprintf(confidence, sizeof(confidence), "%g", static_cast<double>(event.confidence));
            writeLine(stdout,
                "{\"kind\":\"event\",\"receivedUs\":" + std::to_string(packet.receivedUs)
                    + ",\"timestampUs\":" + std::to_string(packet.timestampUs)
                    + ",\"durationUs\":" + std::to_string(packet.durationUs) + ",\"eventTypeId\":"
                    + jsonString(event.eventTypeIdText) + ",\"caption\":" + jsonString(event.caption)
                    + ",\"description\":" + jsonString(event.description) + ",\"active\":"
                    + (event.active ? "true" : "false") + ",\"confidence\":" + confidence + "}");
        }
        else
        {
            writeLine(stdout,
                localTime(packet.receivedUs) + "  " + (event.active ? "started" : "stopped") + "  "
                    + event.caption + " (" + event.description + ")");
        }
    }
}

void Output::stop(int error) const
{
    if (m_json)
        writeLine(stdout, "{\"kind\":\"stop\",\"error\":" + std::to_string(error) + "}");
    else
        writeLine(stdout, error == 0 ? "Stopped." : "Stop: error " + std::to_string(error));
}

} // namespace vca_host
