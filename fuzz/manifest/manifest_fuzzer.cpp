// The driver manifest from any text: the readers (with a fallback that shows when they gave
// up), the writers' round trip, and the plugin object loading the text as its external
// manifest file, as a server's operator could write it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QTemporaryDir>

#include <vek/mediaserver_plugins/metadata/vca/manifest.h>
#include <vek/mediaserver_plugins/metadata/vca/plugin.h>
#include <vek/sdk/common.h>

#include "null_log_sink.h"

// Qt 5.15's JSON parser leaks the first value of an object's repeated key when that value is
// a container (fuzz/README.md). The leak lies wholly inside QJsonDocument::fromJson, so it is
// suppressed there; full stacks are needed to see that frame under Qt's own frames. With full
// stacks, glibc's pthread_getattr_np also shows what the sanitizer itself allocates when a
// thread starts; that is no leak of ours either.
// Seen by the run-time only when exported: the tree compiles with hidden visibility.
extern "C" __attribute__((visibility("default"), used)) const char*
__lsan_default_suppressions() // NOLINT(bugprone-reserved-identifier)
{
    return "leak:QJsonDocument::fromJson\n"
           "leak:__sanitizer::GetThreadStackTopAndBottom\n";
}
// Added to the tree's options (cmake/sanitizer_options.cpp).
extern "C" const char* vcaProgramAsanOptions()
{
    return "fast_unwind_on_malloc=0";
}

namespace {

using namespace vek::mediaserver_plugins::metadata::vca;

void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "manifest: %s\n", what);
        std::abort();
    }
}

bool sameEventType(const AnalyticsEventType& a, const AnalyticsEventType& b)
{
    return a.eventTypeId == b.eventTypeId && a.eventName.value == b.eventName.value
        && a.eventName.localization == b.eventName.localization && a.flags == b.flags
        && a.groupId == b.groupId && a.internalName == b.internalName;
}

bool sameManifest(const AnalyticsDriverManifest& a, const AnalyticsDriverManifest& b)
{
    if (a.driverId != b.driverId || a.driverName.value != b.driverName.value
        || a.driverName.localization != b.driverName.localization
        || a.acceptedDataTypes != b.acceptedDataTypes || a.supportedCodecs != b.supportedCodecs
        || a.supportedHandleTypes != b.supportedHandleTypes
        || a.supportedPixelFormats != b.supportedPixelFormats
        || a.outputEventTypes.size() != b.outputEventTypes.size())
    {
        return false;
    }
    for (qsizetype i = 0; i < a.outputEventTypes.size(); ++i)
    {
        if (!sameEventType(a.outputEventTypes[i], b.outputEventTypes[i]))
            return false;
    }
    return true;
}

AnalyticsDriverManifest fallbackManifest()
{
    AnalyticsDriverManifest fallback;
    bool ok = false;
    fallback.driverId =
        vek::RoUuid::fromString(std::string_view("{0f0f0f0f-1111-2222-3333-444455556666}"), &ok);
    fallback.driverName.value = QStringLiteral("fallback");
    return fallback;
}

void checkReaders(const QByteArray& text)
{
    static const AnalyticsDriverManifest fallback = fallbackManifest();
    const AnalyticsDriverManifest parsed = parseManifest(text, fallback);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    const bool isObject = error.error == QJsonParseError::NoError && document.isObject();
    check(isObject || sameManifest(parsed, fallback), "not an object, yet no fallback");
    if (!isObject)
        return;

    // What the writers make of the record reads back as the same record.
    vek::fusion::RoJsonContext context;
    const QJsonValue written = serialize(&context, parsed);
    AnalyticsDriverManifest reread;
    check(deserialize(&context, written, &reread), "written manifest does not read");
    check(sameManifest(parsed, reread), "written manifest reads back differently");
}

// The plugin object in a working directory of its own, with the text as its external file.
class ExternalManifest
{
public:
    ExternalManifest()
    {
        check(m_directory.isValid() && QDir::setCurrent(m_directory.path()) && QDir().mkpath("plugins/vca"),
            "no working directory");
    }

    void load(const QByteArray& text) const
    {
        {
            QFile file(QString::fromLatin1(kExternalManifestPath));
            check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the manifest file");
            check(file.write(text) == text.size(), "cannot write the manifest file");
        }
        auto* plugin = new Plugin();
        vek::sdk::Error error = vek::sdk::Error::networkError;
        const char* handed = plugin->capabilitiesManifest(&error);
        check(error == vek::sdk::Error::noError, "manifest with an error");
        check(std::strlen(handed) == std::strlen(text.constData())
                && std::memcmp(handed, text.constData(), std::strlen(handed)) == 0,
            "the host gets other bytes than the file's");

        const AnalyticsDriverManifest expected = parseManifest(text, AnalyticsDriverManifest{});
        for (const AnalyticsEventType& eventType: expected.outputEventTypes)
        {
            const AnalyticsEventType* found = plugin->eventByUuid(eventType.eventTypeId);
            check(
                found && found->eventTypeId == eventType.eventTypeId, "an event type is not found by its id");
        }

        // A manager builds its device manifest from the event types.
        vek::sdk::CameraInfo info;
        vek::sdk::CameraInfo::setText(info.vendor, "CAP");
        vek::sdk::CameraInfo::setText(info.url, "http://127.0.0.1:9");
        vek::sdk::Error managerError = vek::sdk::Error::networkError;
        auto* manager = plugin->obtainCameraManager(info, &managerError);
        check(manager && managerError == vek::sdk::Error::noError, "no manager for a served camera");
        manager->releaseRef();
        check(plugin->releaseRef() == 0, "plugin still referenced");
    }

private:
    QTemporaryDir m_directory;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool logging = (vca_fuzz::composeLogLinesWithoutWriting(), true);
    (void) logging;
    static const ExternalManifest external;
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    checkReaders(text);
    external.load(text);
    return 0;
}
