// The plugin library as a host sees it: loaded with dlopen, driven only through the exported
// entry point and the plugin interfaces.

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QResource>

#include <gtest/gtest.h>

#include <vca_host/plugin_log.h>
#include <vca_host/support.h>
#include <vca_test/working_directory.h>
#include <vek/sdk/metadata/plugin.h>
#include <vek/utils/log.h>

namespace {

using vek::sdk::metadata::CameraManager;
using MetadataPlugin = vek::sdk::metadata::Plugin;

// Checks the contract between a host and the built plugin: exported symbols, reference counts,
// interface lookup, manifest text, vendor filter, logging and unloading. Apart from the symbol
// check, a test loads the library, creates a root object from it and gives its references back
// before the library handle goes, because the object's code lives in that library. The count that
// releaseRef returns doubles as the leak check: the last release must give 0. Tests that read the
// log create it before they load the library, so that it also outlives the library.
constexpr const char* kResourcePath = ":/vca/manifest.json";
// Only the beginning of the logged line: the absolute path of the manifest follows it. Searching
// for this prefix alone finds a switch to whatever path.
constexpr const char* kSwitchLine = "Switch to external manifest file ";

struct NamedInterface
{
    // Used in failure messages only; the lookup goes by id.
    const char* name;
    vekpl::VEK_GUID id;
};

// The interfaces that one plugin object must answer. The interface test pairs each entry with each
// entry, and the thread test cycles through them by index.
const NamedInterface kPluginInterfaces[] = {
    {"vek::sdk::metadata::Plugin", vek::sdk::metadata::IID_Plugin},
    {"vekpl::Plugin3", vekpl::IID_Plugin3},
    {"vekpl::Plugin2", vekpl::IID_Plugin2},
    {"vekpl::Plugin", vekpl::IID_Plugin},
    {"vekpl::PluginInterface", vekpl::IID_PluginInterface},
};

// QFile takes both ":/" resource paths and disk paths, so one helper reads the built-in manifest
// and its source. A failed open is reported without ending the test, and the result is then empty.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << "cannot open " << path.toStdString();
    return file.readAll();
}

// Returns null after reporting a failed load; a helper that returns a value cannot use ASSERT, so
// callers assert on the result themselves.
std::unique_ptr<vca_host::PluginLibrary> loadPlugin()
{
    std::string error;
    auto library = vca_host::PluginLibrary::load(vca_host::defaultPluginPath(), &error);
    EXPECT_TRUE(library) << "cannot load " << vca_host::defaultPluginPath() << ": " << error;
    return library;
}

// Returns a borrowed pointer, or null when the interface is not answered: the reference that
// queryInterface added is given back at once. The result is valid only while the caller still
// holds its own reference to `plugin`, and must not be released separately.
MetadataPlugin* asMetadataPlugin(vekpl::PluginInterface* plugin)
{
    auto* result = static_cast<MetadataPlugin*>(plugin->queryInterface(vek::sdk::metadata::IID_Plugin));
    if (result)
        result->releaseRef(); //< The caller's reference keeps it alive.
    return result;
}

// The count as it is now, observed through the counting operations themselves.
int referenceCount(vekpl::PluginInterface* object)
{
    // addRef would report one too many, so the value of the matching release is used: a count of 3
    // goes to 4 and comes back as 3. The result is meaningful only while no other thread is
    // counting.
    object->addRef();
    return object->releaseRef();
}

// The plugin's log: a file of its own that VEK_LOG_FILE names while the plugin is loaded.
class PluginLog: public vca_host::PluginLogFile
{
public:
    PluginLog():
        vca_host::PluginLogFile(vek::utils::log::kLevelTrace)
    {
        // EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(isOpen()) << error();
    }
};

// The logging library of this program (linked in, as a server has a logging library of that
// name): what reaches it while it lives.
class HostLog: public vek::utils::log::Sink
{
public:
    HostLog() { vek::utils::log::setSink(this); }
    // Taken out again here, so that the logging library is not left with a pointer to a destroyed
    // sink.
    ~HostLog() override { vek::utils::log::setSink(nullptr); }
    // A copy's destructor would unregister the sink while the first object is still in use.
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    void write(const vek::utils::log::Record& record) override
    {
        // A line may be written on one thread while another counts, so both sides take the same
        // lock.
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(record.line);
    }
    std::size_t countLines(const std::string& substring) const
    {
        std::lock_guard lock(m_mutex);
        // Counts lines, not occurrences: a line that holds the text twice counts once.
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(),
            [&](const std::string& line) { return line.find(substring) != std::string::npos; }));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Every test runs in an empty working directory of its own, since the plugin looks for the
// external manifest relative to it.
using PluginTest = vca_test::WorkingDirectoryTest;

TEST_F(PluginTest, ExportsOnlyTheEntryPoint)
{
    // -D reads the dynamic symbol table, which is what a host can link against, and --defined-only
    // leaves out the symbols the plugin imports. Error output is merged in so that a failing nm
    // explains itself in the assertion message.
    const std::string command = "nm -D --defined-only '" + vca_host::defaultPluginPath() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    // fread gives 0 at the end of the output. The chunk has no terminating zero, hence the append
    // with a length.
    while (const std::size_t read = fread(chunk, 1, sizeof(chunk), pipe))
        output.append(chunk, read);
    // pclose waits for the command and returns its status, so a missing nm or an unreadable
    // library fails here and is not taken for an empty symbol list.
    ASSERT_EQ(pclose(pipe), 0) << output;

    // Lines are "<address> <type> <name>".
    std::vector<std::string> symbols;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            symbols.push_back(type + " " + name);
    }
    // T marks a global symbol in the code section. The whole list is compared, so one additional
    // export fails as surely as a missing entry point.
    EXPECT_EQ(symbols, std::vector<std::string>{"T createVekMetadataPlugin"}) << output;
}

TEST_F(PluginTest, CountsReferencesAndDestroysItselfAtZero)
{
    auto library = loadPlugin();
    ASSERT_TRUE(library);
    vekpl::PluginInterface* plugin = library->createPlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->addRef(), 2);
    EXPECT_EQ(plugin->addRef(), 3);
    EXPECT_EQ(plugin->releaseRef(), 2);
    EXPECT_EQ(plugin->releaseRef(), 1);
    EXPECT_EQ(plugin->releaseRef(), 0) << "the creator's one reference is the last";

    // Both objects are alive when their addresses are compared. Had the first been released
    // before, the allocator could reuse its address and the comparison would prove nothing.
    vekpl::PluginInterface* second = library->createPlugin();
    vekpl::PluginInterface* third = library->createPlugin();
    EXPECT_NE(second, third) << "every call creates a new plugin";
    EXPECT_EQ(second->releaseRef(), 0);
    EXPECT_EQ(third->releaseRef(), 0);
}

TEST_F(PluginTest, AnswersItsFiveInterfacesFromEachOfThemAndNoOther)
{
    auto library = loadPlugin();
    ASSERT_TRUE(library);
    vekpl::PluginInterface* plugin = library->createPlugin();
    ASSERT_NE(plugin, nullptr);

    // Starts with the creator's reference and grows by one for each successful query. Five outer
    // queries with five inner ones each give 1 + 5 * (1 + 5) = 31.
    int expectedCount = 1;
    for (const NamedInterface& from: kPluginInterfaces)
    {
        auto* viaFrom = static_cast<vekpl::PluginInterface*>(plugin->queryInterface(from.id));
        ++expectedCount;
        ASSERT_EQ(viaFrom, plugin) << "asked for " << from.name;
        ASSERT_EQ(referenceCount(plugin), expectedCount) << "asked for " << from.name;
        for (const NamedInterface& to: kPluginInterfaces)
        {
            void* back = viaFrom->queryInterface(to.id);
            ++expectedCount;
            // Compared as raw addresses: callers cast the void pointer straight to the interface
            // they asked for, so the five must share one address.
            EXPECT_EQ(back, static_cast<void*>(plugin)) << from.name << " asked for " << to.name;
        }
    }
    EXPECT_EQ(referenceCount(plugin), expectedCount);

    // Ids that must be refused. The last differs from a known id in its final byte only, so a
    // comparison of fewer than all 16 bytes would wrongly answer it.
    const NamedInterface foreign[] = {
        {"vek::sdk::metadata::CameraManager", vek::sdk::metadata::IID_CameraManager},
        {"all zero", vekpl::VEK_GUID{}},
        {"PluginInterface with its last byte changed",
            {{0xe0, 0x3b, 0x85, 0x32, 0x95, 0x31, 0x41, 0xd6, 0x98, 0x2a, 0xca, 0x7b, 0xf0, 0x26, 0x97,
                0x81}}},
    };
    for (const NamedInterface& other: foreign)
    {
        EXPECT_EQ(plugin->queryInterface(other.id), nullptr) << other.name;
        EXPECT_EQ(referenceCount(plugin), expectedCount) << other.name << " must not change the count";
    }

    // Gives back the 30 queried references, expecting 30 down to 1; the creator's own is released
    // after the loop. EXPECT_EQ evaluates its arguments once, so the decrement inside it is
    // counted once.
    while (expectedCount > 1)
        EXPECT_EQ(plugin->releaseRef(), --expectedCount);
    EXPECT_EQ(plugin->releaseRef(), 0);
}

// Host threads use one plugin at the same time; the count must come out exact.
TEST_F(PluginTest, ServesSeveralHostThreadsAtOnce)
{
    auto library = loadPlugin();
    ASSERT_TRUE(library);
    vekpl::PluginInterface* root = library->createPlugin();
    MetadataPlugin* plugin = asMetadataPlugin(root);
    ASSERT_NE(plugin, nullptr);
    const char* manifest = plugin->capabilitiesManifest(nullptr);

    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // One slot per thread, so the workers need no lock; the slots are read only after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // `t` is captured by value because the loop changes it while threads already run. The
        // other captures are references to locals that stay alive until the joins below.
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    const auto& id = kPluginInterfaces[i % std::size(kPluginInterfaces)].id;
                    // The cast holds for all five ids only because they give the same address.
                    // With 2000 rounds, each thread asks for each interface 400 times.
                    auto* held = static_cast<MetadataPlugin*>(plugin->queryInterface(id));
                    // A null result differs from `plugin`, so the check stops before it would call
                    // through null. The manifest is compared by address: concurrent calls must
                    // return the same text in the same place.
                    if (held != plugin || held->capabilitiesManifest(nullptr) != manifest)
                        ++mismatches[t];
                    if (held)
                        held->releaseRef();
                }
            });
    }
    for (std::thread& thread: threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    // A lost increment or decrement among the 16000 query and release pairs would leave a final
    // count other than 0.
    EXPECT_EQ(root->releaseRef(), 0) << "every reference taken was given back";
}

TEST_F(PluginTest, ReportsItsNameAndTheBuiltInManifestByteForByte)
{
    auto library = loadPlugin();
    ASSERT_TRUE(library);
    vekpl::PluginInterface* root = library->createPlugin();
    MetadataPlugin* plugin = asMetadataPlugin(root);
    ASSERT_NE(plugin, nullptr);

    EXPECT_STREQ(plugin->name(), "VCA metadata plugin");
    // Calls a host may make first, with an empty setting list and a null container among them.
    // They must not change the manifest read below.
    plugin->setSettings(nullptr, 0);
    const vekpl::Setting settings[] = {{"name", "value"}};
    plugin->setSettings(settings, 1);
    plugin->setPluginContainer(nullptr);
    plugin->setLocale("de_DE");

    // Preset to a failure, so that noError afterwards shows that the plugin wrote the result.
    vek::sdk::Error error = vek::sdk::networkError;
    const char* manifest = plugin->capabilitiesManifest(&error);
    EXPECT_EQ(error, vek::sdk::noError);
    ASSERT_NE(manifest, nullptr);
    const QByteArray resource = readFile(kResourcePath);
    EXPECT_EQ(QByteArray(manifest), resource);
    EXPECT_EQ(resource, readFile(VCA_MANIFEST_SOURCE_FILE)) << "the resource is the source file";
    // Compares pointers, not contents: the earlier text must still be the one handed out.
    EXPECT_EQ(plugin->capabilitiesManifest(&error), manifest) << "the same text on every call";

    EXPECT_EQ(root->releaseRef(), 0);
}

TEST_F(PluginTest, ServesCamerasWhoseVendorBeginsWithCap)
{
    struct Case
    {
        const char* vendor;
        bool served;
        const char* reason;
    };
    // The last literal is split because a hex escape swallows every hex digit after it: unsplit,
    // the "a" of "ap" would become part of the escape.
    const Case cases[] = {
        {"cap", true, "the prefix itself"},
        {"CAP", true, "upper case"},
        {"cAp", true, "mixed case"},
        {"Capture Systems", true, "more letters follow"},
        {"CAPTURE", true, "more upper-case letters follow"},
        {"", false, "empty vendor"},
        {"ca", false, "shorter than the prefix"},
        {" cap", false, "a leading space"},
        {"acap", false, "a letter before the prefix"},
        {"c-ap", false, "not the letters in a row"},
        {"\xc3\xa7"
         "ap",
            false, "c with cedilla is another letter"},
    };

    auto library = loadPlugin();
    ASSERT_TRUE(library);
    vekpl::PluginInterface* root = library->createPlugin();
    MetadataPlugin* plugin = asMetadataPlugin(root);
    ASSERT_NE(plugin, nullptr);

    for (const Case& c: cases)
    {
        vek::sdk::CameraInfo info;
        vek::sdk::CameraInfo::setText(info.vendor, c.vendor);
        vek::sdk::CameraInfo::setText(info.url, "http://127.0.0.1:1/");
        vek::sdk::Error error = vek::sdk::networkError;
        CameraManager* manager = plugin->obtainCameraManager(info, &error);
        // A vendor that is not served is no error: the answer is a null manager together with
        // noError.
        EXPECT_EQ(error, vek::sdk::noError) << c.reason;
        EXPECT_EQ(manager != nullptr, c.served) << c.reason << ": vendor \"" << c.vendor << "\"";
        if (manager)
        {
            // The query adds a second reference, so the releases below give 1 and then 0.
            EXPECT_EQ(manager->queryInterface(vek::sdk::metadata::IID_CameraManager), manager) << c.reason;
            EXPECT_EQ(manager->releaseRef(), 1);
            EXPECT_EQ(manager->releaseRef(), 0) << c.reason << ": the caller holds the one reference";
        }
    }

    vek::sdk::CameraInfo info;
    vek::sdk::CameraInfo::setText(info.vendor, "CAP");
    vek::sdk::CameraInfo::setText(info.url, "http://127.0.0.1:1/");
    // The error pointer is optional here, as it is for the manifest.
    CameraManager* first = plugin->obtainCameraManager(info, nullptr);
    CameraManager* second = plugin->obtainCameraManager(info, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second) << "one new manager per call";
    EXPECT_EQ(first->releaseRef(), 0);
    EXPECT_EQ(second->releaseRef(), 0);

    EXPECT_EQ(root->releaseRef(), 0);
}

TEST_F(PluginTest, ExternalManifestReplacesTheBuiltInText)
{
    struct Case
    {
        const char* reason;
        QByteArray content;
    };
    const Case cases[] = {
        {"a valid manifest without event types", R"({"driverName":{"value":"other","localization":{}}})"},
        {"invalid JSON is still handed over", "{\"driverId\": not json"},
        {"an empty file gives an empty text", ""},
    };
    // Built from the current directory, which must already be the test's own at this point; the
    // log is expected to name the absolute path.
    const std::string expectedLine = std::string(kSwitchLine)
        + QDir::current().absoluteFilePath("plugins/vca/manifest.json").toStdString();

    PluginLog log;
    auto library = loadPlugin();
    ASSERT_TRUE(library);
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        // The library is loaded once for all cases and the file changes between them, so each new
        // plugin has to look for the manifest itself. Writing and clearing come before
        // createPlugin, so that the count below covers this case alone.
        writeExternalManifest(c.content);
        log.clear();
        vekpl::PluginInterface* root = library->createPlugin();
        MetadataPlugin* plugin = asMetadataPlugin(root);
        ASSERT_NE(plugin, nullptr);

        vek::sdk::Error error = vek::sdk::networkError;
        const char* manifest = plugin->capabilitiesManifest(&error);
        EXPECT_EQ(error, vek::sdk::noError);
        ASSERT_NE(manifest, nullptr);
        EXPECT_EQ(QByteArray(manifest), c.content);
        EXPECT_EQ(log.countLines(expectedLine), 1U) << "expected the line: " << expectedLine;
        EXPECT_EQ(root->releaseRef(), 0);
    }
}

TEST_F(PluginTest, NoExternalManifestMeansNoSwitchLine)
{
    PluginLog log;
    auto library = loadPlugin();
    ASSERT_TRUE(library);
    vekpl::PluginInterface* root = library->createPlugin();
    MetadataPlugin* plugin = asMetadataPlugin(root);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(QByteArray(plugin->capabilitiesManifest(nullptr)), readFile(kResourcePath));
    EXPECT_EQ(log.countLines(kSwitchLine), 0U);
    EXPECT_EQ(root->releaseRef(), 0);
}

// This program has a logging library of the plugin's (as a server may have one of that name):
// the plugin must write through its own copy (and so to VEK_LOG_FILE), never through the host's.
TEST_F(PluginTest, LogsThroughItsOwnLoggingNotTheHostsLibraryOfThatName)
{
    // The content does not matter here: an external manifest makes the plugin log a line that is
    // known beforehand.
    writeExternalManifest("{}");
    PluginLog log;
    HostLog hostLog;
    auto library = loadPlugin();
    ASSERT_TRUE(library);
    vekpl::PluginInterface* root = library->createPlugin();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->releaseRef(), 0);
    // Needed beside the next check: without proof that the line was written at all, its absence
    // from the host's log would say nothing.
    EXPECT_EQ(log.countLines(kSwitchLine), 1U) << "the plugin's line did not reach VEK_LOG_FILE";
    EXPECT_EQ(hostLog.countLines(kSwitchLine), 0U) << "the plugin wrote through the host's logging library";
}

// The library must really go away at dlclose, taking its resource with it; otherwise a host
// that reloads the plugin keeps the old code and the old manifest.
TEST_F(PluginTest, UnloadsAndUnregistersItsResource)
{
    struct Case
    {
        const char* reason;
        bool withManager;
    };
    const Case cases[] = {
        {"plugin only", false},
        {"after a camera manager was created and released", true},
    };
    const std::string path = vca_host::defaultPluginPath();
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.reason);
        // In the second round this also confirms that the first round's unload removed the
        // resource.
        ASSERT_FALSE(QFile::exists(kResourcePath)) << "the resource exists before loading";
        auto library = loadPlugin();
        ASSERT_TRUE(library);
        const QResource resource(kResourcePath);
        EXPECT_TRUE(resource.isValid()) << "registered at load";
        EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);

        vekpl::PluginInterface* root = library->createPlugin();
        if (c.withManager)
        {
            vek::sdk::CameraInfo info;
            vek::sdk::CameraInfo::setText(info.vendor, "cap");
            vek::sdk::CameraInfo::setText(info.url, "http://127.0.0.1:1/");
            CameraManager* manager = asMetadataPlugin(root)->obtainCameraManager(info, nullptr);
            ASSERT_NE(manager, nullptr);
            EXPECT_EQ(manager->releaseRef(), 0);
        }
        // The object must be gone before the library is closed, since its destructor runs code
        // from there.
        EXPECT_EQ(root->releaseRef(), 0);
        library.reset();

        // RTLD_NOLOAD loads nothing: it gives a handle only if the library is still in the
        // process. Such a handle counts as one more open, hence the dlclose below.
        void* stillLoaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(stillLoaded, nullptr) << "dlclose left the library loaded (NODELETE?)";
        if (stillLoaded)
        {
            dlclose(stillLoaded);
            // Ends the test, as the resource would still be registered and the next round's first
            // check could not hold.
            return;
        }
        EXPECT_FALSE(QFile::exists(kResourcePath)) << "unregistered at unload";
    }
}

} // namespace
