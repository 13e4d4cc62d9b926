/*
 * Reports a run on standard output as readable lines or, with m_json set, as compact JSON objects;
 * failures go to standard error as plain text in both modes. The reporting methods build their
 * text and pass it to writeLine, JSON by way of writeObject, which adds the camera's keys.
 * writeLine holds the mutex that setLiveTable and close also take, so the table and the closed
 * flag cannot change while a line is being written.
 */
#include "output.h"

#include <chrono>
#include <ctime>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <vca_host/shown_text.h>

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

// Takes microseconds since the epoch: 1'500'000 gives second 1 in local time, and 1500 % 1000
// gives the suffix ".500".
std::string localTime(std::int64_t microseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1'000'000);
    std::tm parts{};
    // The _r form fills a buffer of the caller, so threads reporting events at once do not share
    // the static one of localtime.
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof(millis), ".%03d", static_cast<int>(microseconds / 1000 % 1000));
    return std::string(text) + millis;
}

// Null gives an empty prefix, so that the lines of a run of one camera begin with the message
// itself.
std::string cameraPrefix(const CameraEntry* camera)
{
    if (!camera)
        return {};
    return cameraLabel(*camera) + ": ";
}

// Each line of `text` made safe to print; the line breaks between them kept.
std::string shownLines(std::string_view text)
{
    std::string shown;
    for (;;)
    {
        // Without a further line feed, end is npos and substr takes the whole rest, so the last
        // piece is added before the loop returns. "a\nb" goes through shownText as "a" and then
        // "b".
        const std::size_t end = text.find('\n');
        shown += shownText(text.substr(0, end));
        if (end == std::string_view::npos)
            return shown;
        shown += '\n';
        text.remove_prefix(end + 1);
    }
}

} // namespace

std::string errorText(int error)
{
    const char* meaning = nullptr;
    switch (error)
    {
        case 0: meaning = "noError"; break;
        case 1: meaning = "unknownError: the plugin failed unexpectedly; see its log"; break;
        case 2: meaning = "invalidParameters: the plugin refused what the host asked for"; break;
        case 3: meaning = "notImplemented: the plugin does not do what the host asked for"; break;
        case 4: meaning = "networkError: the plugin could not configure the camera"; break;
        // Covers every other number, so that meaning is not null when it is joined to the string
        // below.
        default: meaning = "not an error code of the host's interface"; break;
    }
    return "error " + std::to_string(error) + " (" + meaning + ")";
}

std::string jsonString(std::string_view text)
{
    // QJson writes only documents: the one string of an array, without the brackets.
    const std::string array =
        compact(QJsonDocument(QJsonArray{QString::fromUtf8(text.data(), int(text.size()))}));
    // For abc the compact array is ["abc"], 7 characters; 5 from index 1 leave "abc" with its
    // quotes. This relies on the compact form having no spaces or line feed around the element.
    return array.substr(1, array.size() - 2);
}

// The table is borrowed. As writeLine uses it under the same lock, no thread is still in the old
// table once this returns, and the caller may then destroy it.
void Output::setLiveTable(LiveTable* table) const
{
    std::lock_guard lock(m_mutex);
    m_table = table;
}

// Waits for a line that is being written; later ones are dropped in writeLine. Nothing here opens
// the output again.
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
    // Lines carry texts from outside: a camera's, the cameras file's, the plugin's log.
    const std::string shown = shownLines(line);
    if (m_table)
    {
        // Called with m_mutex held, which is not recursive: above() must not print through this
        // Output, or it would deadlock. It gets the text without a final line feed.
        m_table->above(stream, shown);
        return;
    }
    // The line feed is joined first so that a single fwrite carries the whole line.
    const std::string whole = shown + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

// The object is taken by value, so the camera's keys go into a copy. Line feeds within strings are
// escaped in compact JSON, which keeps an object on one line.
void Output::writeObject(QJsonObject object, const CameraEntry* camera) const
{
    if (camera)
    {
        object.insert("camera", qText(camera->shownUrl));
        if (!camera->name.empty())
            object.insert("name", qText(camera->name));
    }
    writeLine(stdout, jsonShownText(compact(QJsonDocument(object))));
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

void Output::plugin(
    const std::string& name, const std::string& version, const std::string& driverManifest) const
{
    if (m_json)
    {
        QJsonObject object{{"kind", "plugin"}, {"name", qText(name)}, {"version", qText(version)}};
        QJsonParseError error;
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(driverManifest), &error);
        // Valid JSON is not enough: [1] parses without error but is no object, so it goes out as
        // text with the second warning. A null document means that parsing failed.
        if (error.error == QJsonParseError::NoError && document.isObject())
        {
            object.insert("driverManifest", document.object());
        }
        else
        {
            // As it came, for whoever reads the plugin's fault.
            object.insert("driverManifestText", qText(driverManifest));
            object.insert("warning",
                document.isNull() ? "the driver manifest is not valid JSON: " + error.errorString()
                        + " at byte " + QString::number(error.offset)
                                  : QString("the driver manifest is not a JSON object"));
        }
        writeObject(object, nullptr);
        return;
    }
    writeLine(stdout, "Plugin loaded: " + name + ", version " + version);
    // One call for the whole manifest, so that lines of other threads cannot come between its
    // lines.
    writeLine(stdout, "Driver manifest:\n" + driverManifest);
}

std::string deviceManifestText(const std::string& manifest, RulesState rules)
{
    if (!manifest.empty())
        return manifest;
    // An empty manifest contradicts enabledRule, so that state gets the same answer as unread.
    switch (rules)
    {
        case RulesState::noEnabledRule: return "(empty: no enabled rule)";
        case RulesState::untold: return "(empty: no enabled rule, or the rules could not be read)";
        case RulesState::unread:
        case RulesState::enabledRule: break;
    }
    return "(empty: the rules are unknown (the CGI could not be read); the plugin's log names the cause, and "
           "vca-host --check tells it)";
}

void Output::deviceManifest(const std::string& text, RulesState rules, const CameraEntry* camera) const
{
    if (m_json)
    {
        // The text decides first: if it is not empty, "rules" is "enabledRule" whatever the
        // argument says. If empty, only noEnabledRule is named, and the rest become "unknown";
        // rulesUnreadable then tells unread from untold.
        QJsonObject object{{"kind", "deviceManifest"}, {"text", qText(text)},
            {"rules",
                text.empty() ? (rules == RulesState::noEnabledRule ? "noEnabledRule" : "unknown")
                             : "enabledRule"}};
        if (text.empty() && rules == RulesState::unread)
            object.insert("rulesUnreadable", true);
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        // A manifest that is no JSON object is still given under "text".
        if (document.isObject())
            object.insert("manifest", document.object());
        writeObject(object, camera);
    }
    else
    {
        writeLine(stdout, cameraPrefix(camera) + "Device manifest: " + deviceManifestText(text, rules));
    }
}

void Output::start(
    int error, const CameraEntry* camera, std::int64_t startMs, const std::string& reason) const
{
    if (m_json)
    {
        QJsonObject object{{"kind", "start"}, {"error", error}};
        // std::int64_t may be long while qint64 is long long; without the cast the choice of
        // QJsonValue constructor would be ambiguous.
        if (camera)
            object.insert("startMs", static_cast<qint64>(startMs));
        // JSON gives the reason, or the code's meaning when there is none. The text form below
        // gives the meaning and appends the reason: "Start: failed with error 4 (networkError:
        // ...) (1200 ms): reason".
        if (error != 0)
            object.insert("reason", qText(reason.empty() ? errorText(error) : reason));
        writeObject(object, camera);
        return;
    }
    std::string line = cameraPrefix(camera)
        + (error == 0 ? std::string("Start: ok") : "Start: failed with " + errorText(error));
    if (camera)
        line += " (" + std::to_string(startMs) + " ms)";
    if (error != 0 && !reason.empty())
        line += ": " + reason;
    writeLine(stdout, line);
}

// Prints a line for each event, so an empty packet prints nothing. The lock is taken per line, and
// lines of other threads may come between.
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
            // writeLine keeps line feeds, so caption and description pass through shownText whole
            // here, before they are joined into the line.
            writeLine(stdout,
                localTime(packet.receivedUs) + "  " + cameraPrefix(camera)
                    + (event.active ? "started" : "stopped") + "  " + shownText(event.caption) + " ("
                    + shownText(event.description) + ")");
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
                + (error == 0 ? std::string("Stopped.") : "Stop: failed with " + errorText(error)));
}

void Output::object(const QJsonObject& object) const
{
    if (m_json)
        writeObject(object, nullptr);
}

} // namespace vca_host
