/*
 * Turns a JSON list of cameras into entries ready for use and builds the label under which a
 * camera is printed. readCamerasFile reads and parses the whole file, then checks the entries in
 * file order and stops at the first unusable one, so a caller gets the complete list or none of
 * it. Each entry's password is fetched here, from a file or the environment, so later code needs
 * neither source. Warnings gathered from earlier entries stay in the caller's list even when a
 * later entry fails.
 */
#include "cameras_file.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <vca_host/shown_text.h>
#include <vca_host/support.h>

#include "files.h"
#include "options.h"

namespace vca_host {

namespace {

// A text member: absent gives `fallback`; false when present and not a text.
bool textMember(const QJsonObject& object, const char* key, std::string* target, const std::string& fallback)
{
    // A JSON null counts as absent, so "vendor": null gives the fallback just as a missing vendor
    // does. When the result is false, the target keeps what it held.
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
    {
        *target = fallback;
        return true;
    }
    if (!value.isString())
        return false;
    *target = value.toString().toStdString();
    return true;
}

} // namespace

std::string cameraLabel(const CameraEntry& camera)
{
    // With the name Door the label is the shown url followed by " (Door)"; without a name there
    // are no empty brackets. The joined text goes through shownText as a whole, as both parts come
    // from the file.
    return shownText(camera.shownUrl + (camera.name.empty() ? "" : " (" + camera.name + ")"));
}

std::optional<std::vector<CameraEntry>> readCamerasFile(
    const std::string& path, std::string* error, std::vector<std::string>* warnings)
{
    const QString filePath = QString::fromStdString(path);
    const FileRead file = readBoundedFile(path, "the cameras file", kCamerasFileBytesMax, /*secret*/ false);
    if (!file.ok)
    {
        *error = file.error;
        return std::nullopt;
    }
    QJsonParseError parseError;
    // fromRawData does not copy the bytes, so `file` must outlive the parsing. The cast to int
    // cannot overflow, because the read was bounded by kCamerasFileBytesMax.
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(file.content.data(), int(file.content.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError)
    {
        *error = "the cameras file " + path + " is not JSON: " + parseError.errorString().toStdString()
            + " at byte " + std::to_string(parseError.offset);
        return std::nullopt;
    }
    if (!document.isArray())
    {
        *error = "the cameras file " + path + " must hold a JSON array with one object per camera";
        return std::nullopt;
    }
    const QJsonArray entries = document.array();
    if (entries.isEmpty())
    {
        *error = "the cameras file " + path + " holds no camera";
        return std::nullopt;
    }

    // Relative password file names are resolved from the directory of the cameras file, so the
    // result does not depend on where the program was started.
    const QDir fileDirectory = QFileInfo(filePath).absoluteDir();
    std::vector<CameraEntry> cameras;
    for (int index = 0; index < entries.size(); ++index)
    {
        // Entries are counted from 1, as people count the lines of a list.
        std::string entry = "the cameras file " + path + ", entry " + std::to_string(index + 1);
        // Holds `entry` by reference, so a message carries whatever has been added to it by then:
        // first "entry 2", and "entry 2 (Door)" once the name is read. That is why the name is
        // read before the other members.
        const auto fail = [&](const std::string& what)
        {
            *error = entry;
            error->append(": ").append(what);
            return std::nullopt;
        };
        if (!entries[index].isObject())
            return fail("not a JSON object with the camera's \"url\", \"user\" and password source");
        const QJsonObject object = entries[index].toObject();

        CameraEntry camera;
        if (!textMember(object, "name", &camera.name, {}))
            return fail("\"name\" is not a text");
        if (!camera.name.empty())
            entry += " (" + camera.name + ")";
        if (!textMember(object, "url", &camera.url, {}))
            return fail("\"url\" is not a text");
        if (camera.url.empty())
            return fail("no \"url\": every camera needs one, e.g. \"http://192.168.1.20\"");
        // Set before the url can appear in a message: from here on the entry is named by this
        // form, so a password written into the url is not printed with the error that refuses it.
        camera.shownUrl = withoutUserInfo(camera.url);
        if (camera.name.empty())
            entry += " (" + camera.shownUrl + ")";
        // A misspelt member ("usr") would otherwise leave its camera without it, and fail later
        // for a reason far from the cause. "fault" is the simulated farm's note of a camera.
        static const char* const kMembers[] = {
            "url", "user", "passwordFile", "passwordEnv", "vendor", "name", "fault"};
        for (auto member = object.begin(); member != object.end(); ++member)
        {
            const std::string key = member.key().toStdString();
            if (std::none_of(std::begin(kMembers), std::end(kMembers),
                    [&](const char* known) { return key == known; }))
                return fail("unknown member \"" + key
                    + "\" (an entry has \"url\", \"user\", \"passwordFile\" or \"passwordEnv\", \"vendor\" "
                      "and "
                      "\"name\")");
        }
        if (hasUserInfo(camera.url))
            return fail(
                "\"url\" holds a user name or password: give them as \"user\" and \"passwordFile\" (or "
                "\"passwordEnv\")");
        if (std::string urlError; !checkUrl(camera.url, &urlError))
            return fail(urlError);
        if (!textMember(object, "user", &camera.user, {}))
            return fail("\"user\" is not a text");
        // Only an absent or null vendor becomes "CAP"; an empty text is kept as given.
        if (!textMember(object, "vendor", &camera.vendor, "CAP"))
            return fail("\"vendor\" is not a text");

        std::string passwordFile;
        std::string passwordEnv;
        if (!textMember(object, "passwordFile", &passwordFile, {}))
            return fail("\"passwordFile\" is not a text");
        if (!textMember(object, "passwordEnv", &passwordEnv, {}))
            return fail("\"passwordEnv\" is not a text");
        // An empty text counts as not given. An entry with neither source is accepted and keeps an
        // empty password.
        if (!passwordFile.empty() && !passwordEnv.empty())
            return fail("give \"passwordFile\" or \"passwordEnv\", not both");
        if (!passwordFile.empty())
        {
            // An absolute name stays as it is; a relative one such as keys/door.txt, in a cameras
            // file under /etc/vca, becomes /etc/vca/keys/door.txt.
            const std::string resolved =
                fileDirectory.absoluteFilePath(QString::fromStdString(passwordFile)).toStdString();
            FileRead password = readPasswordFile(resolved);
            if (!password.ok)
                return fail(password.error);
            // The warning does not stop the entry, and it is dropped when the caller passed no
            // list.
            if (!password.warning.empty() && warnings)
                warnings->push_back(password.warning);
            camera.password = std::move(password.content);
        }
        else if (!passwordEnv.empty())
        {
            // Only an unset variable is an error; one set to an empty text gives an empty
            // password.
            const char* password = std::getenv(passwordEnv.c_str());
            if (!password)
                return fail("the environment variable " + passwordEnv + " (\"passwordEnv\") is not set");
            camera.password = password;
        }
        cameras.push_back(std::move(camera));
    }
    return cameras;
}

} // namespace vca_host
