#include "output.h"

#include <chrono>
#include <ctime>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include "cameras_file.h"
#include "live_table.h"

namespace vca_host {

namespace {

QString qText(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string compact(const QJsonDocument& document)
{
    QByteArray text = document.toJson(QJsonDocument::Compact);
    return text.toStdString();
}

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

std::string cameraPrefix(const CameraEntry* camera)
{
    if (!camera)
        return {};
    return camera->shownUrl + (camera->name.empty() ? "" : " (" + camera->name + ")") + ": ";
}

} // namespace

std::string jsonString(std::string_view text)
{
    // QJson writes only documents: the one string of an array, without the brackets.
    const std::string array =
        compact(QJsonDocument(QJsonArray{QString::fromUtf8(text.data(), int(text.size()))}));
    return array.substr(1, array.size() - 2);
}

void Output::setLiveTable(LiveTable* table) const
{
    std::lock_guard lock(m_mutex);
    m_table = table;
}

void Output::close() const
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

void Output::writeLine(std::FILE* stream, const std::string& line) const
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    if (m_table)
    {
        m_table->above(stream, line);
        return;
    }
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

void Output::writeObject(QJsonObject object, const CameraEntry* camera) const
{
    if (camera)
    {
        object.insert("camera", qText(camera->shownUrl));
        if (!camera->name.empty())
            object.insert("name", qText(camera->name));
    }
    writeLine(stdout, compact(QJsonDocument(object)));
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
        writeObject(
            {{"kind", "plugin"}, {"name", qText(name)}, {"driverManifest", qText(driverManifest)}}, nullptr);
        return;
    }
    writeLine(stdout, "Plugin loaded: " + name);
    writeLine(stdout, "Driver manifest:\n" + driverManifest);
}

void Output::deviceManifest(const std::string& text, const CameraEntry* camera) const
{
    if (m_json)
        writeObject({{"kind", "deviceManifest"}, {"text", qText(text)}}, camera);
    else
        writeLine(stdout,
            cameraPrefix(camera) + "Device manifest: "
                + (text.empty() ? std::string("(empty: no enabled rule, or the camera's CGI could not be "
                                              "read; vca-host --check tells which)")
                                : text));
}

void Output::start(
    int error, const CameraEntry* camera, std::int64_t startMs, const std::string& reason) const
{
    if (m_json)
    {
        QJsonObject object{{"kind", "start"}, {"error", error}};
        if (camera)
        {
            object.insert("startMs", static_cast<qint64>(startMs));
            if (error != 0 && !reason.empty())
                object.insert("reason", qText(reason));
        }
        writeObject(object, camera);
        return;
    }
    std::string line = cameraPrefix(camera)
        + (error == 0 ? std::string("Start: ok") : "Start: failed with error " + std::to_string(error));
    if (camera)
        line +=
            " (" + std::to_string(startMs) + " ms)" + (error != 0 && !reason.empty() ? ": " + reason : "");
    writeLine(stdout, line);
}

void Output::event(const RecordedPacket& packet, const CameraEntry* camera) const
{
    for (const RecordedEvent& event: packet.events)
    {
        if (m_json)
        {
            writeObject(
                {
                    {"kind", "event"},
                    {"receivedUs", static_cast<qint64>(packet.receivedUs)},
                    {"timestampUs", static_cast<qint64>(packet.timestampUs)},
                    {"durationUs", static_cast<qint64>(packet.durationUs)},
                    {"eventTypeId", qText(event.eventTypeIdText)},
                    {"caption", qText(event.caption)},
                    {"description", qText(event.description)},
                    {"active", event.active},
                    {"confidence", static_cast<double>(event.confidence)},
                },
                camera);
        }
        else
        {
            writeLine(stdout,
                localTime(packet.receivedUs) + "  " + cameraPrefix(camera)
                    + (event.active ? "started" : "stopped") + "  " + event.caption + " (" + event.description
                    + ")");
        }
    }
}

void Output::stop(int error, const CameraEntry* camera) const
{
    if (m_json)
        writeObject({{"kind", "stop"}, {"error", error}}, camera);
    else
        writeLine(stdout,
            cameraPrefix(camera)
                + (error == 0 ? std::string("Stopped.") : "Stop: error " + std::to_string(error)));
}

void Output::object(const QJsonObject& object) const
{
    if (m_json)
        writeObject(object, nullptr);
}

} // namespace vca_host
