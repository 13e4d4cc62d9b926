// vca-host --check-load as an integrator runs it on a server's machine: the deployed plugin, a
// file whose library the machine lacks, one that needs a symbol version the machine's copy of
// its library lacks, a server whose lib/ holds a libcurl of the wrong flavour, and a library
// that the loader takes from a hardware-capability directory (built by
// tests/deploy/CMakeLists.txt into check-load/, laid out here in directories of their own).

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace {

namespace fs = std::filesystem;

std::string buildDirectory()
{
    if (const char* directory = std::getenv("VCA_BUILD_DIR"); directory && *directory)
        return directory;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

struct CommandRun
{
    int status = -1;
    std::string output;
};

CommandRun runCommand(const std::string& command)
{
    CommandRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    while (const std::size_t read = fread(chunk, 1, sizeof(chunk), pipe))
        run.output.append(chunk, read);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

CommandRun checkLoad(const std::string& file, const std::string& options = "")
{
    return runCommand("'" + buildDirectory() + "/bin/vca-host' --check-load '" + file + "' " + options);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A fresh directory of this test's own, removed at the end.
class Scratch
{
public:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "vca_check_load_XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

    // Copies `from` to `relative` below the directory, making the directories on the way.
    std::string place(const std::string& from, const std::string& relative) const
    {
        const fs::path to = fs::path(m_path) / relative;
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to.string();
    }

private:
    std::string m_path;
};

// The loader of this test's own architecture.
std::string ownLoader()
{
    return sizeof(void*) == 8 ? "/lib64/ld-linux-x86-64.so.2" : "/lib/ld-linux.so.2";
}

// A hardware-capability subdirectory that this machine's loader searches, as its --help lists
// them ("x86-64-v2 (supported, searched)" of glibc-hwcaps, or a legacy one such as "sse2").
std::string searchedCapabilityDirectory()
{
    const CommandRun help = runCommand("'" + ownLoader() + "' --help");
    std::istringstream lines(help.output);
    bool glibcHwcaps = false;
    std::string legacy;
    for (std::string line; std::getline(lines, line);)
    {
        if (contains(line, "Subdirectories of glibc-hwcaps"))
            glibcHwcaps = true;
        else if (contains(line, "Legacy HWCAP"))
            glibcHwcaps = false;
        if (!contains(line, "supported, searched"))
            continue;
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (glibcHwcaps)
            return "glibc-hwcaps/" + name;
        if (legacy.empty() && name != "tls")
            legacy = name;
    }
    return legacy;
}

TEST(CheckLoad, TellsWhatAFileNeedsWhereTheLoaderFindsItAndWhatIsMissing)
{
    const std::string build = buildDirectory();
    const std::string machine = build + "/check-load/machine";
    // The deployed plugin in a server's directory whose lib/ holds another flavour of libcurl:
    // vca-host has loaded the system's libcurl itself, so only a process of its own shows it.
    const Scratch server;
    ASSERT_FALSE(server.path().empty());
    const std::string serverPlugin =
        server.place(build + "/plugins/libvca_metadata_plugin.so", "plugins/libvca_metadata_plugin.so");
    server.place(build + "/check-load/server-lib/libcurl.so.4", "lib/libcurl.so.4");

    struct Case
    {
        const char* name;
        std::string file;
        int status;
        std::vector<std::string> said;
        std::vector<std::string> notSaid;
    };
    const Case cases[] = {
        {"the deployed plugin", build + "/plugins/libvca_metadata_plugin.so", 0,
            {"libQt5Core.so.5 => /", "libQt5Network.so.5 => /", "libcurl.so.4 => /", "version 1.",
                "every symbol binds",
                "the plugin loaded and its entry point was found in a process that had loaded only the C "
                "library",
                "can be loaded on this machine."},
            {"MISSING", "libvek_", "UNDEFINED", "not run"}},
        // libvca_absent.so is in check-load/elsewhere, on no search path of the file.
        {"a library the machine lacks", machine + "/libneeds_absent.so", 3,
            {"libvca_absent.so: MISSING", "dlopen failed", "cannot be loaded on this machine"},
            {"entry point was found", "succeeded"}},
        // Linked against the newer libvca_versioned.so; its RUNPATH finds the older one beside it.
        {"a symbol version the machine's copy lacks", machine + "/libneeds_new_version.so", 3,
            {"libvca_versioned.so => " + machine + "/libvca_versioned.so (from the plugin's RUNPATH $ORIGIN)",
                "MISSING: the plugin needs version VCA_TEST_2.0 of libvca_versioned.so",
                "UNDEFINED: the plugin needs the symbol vcaVersionedNew", "dlopen failed",
                "cannot be loaded on this machine"},
            {"entry point was found", "succeeded"}},
        {"the server's lib/ has a libcurl without CURL_OPENSSL_4", serverPlugin, 3,
            {"libcurl.so.4 => " + server.path()
                    + "/lib/libcurl.so.4 (from the plugin's RUNPATH $ORIGIN/../lib)",
                "MISSING: the plugin needs version CURL_OPENSSL_4 of libcurl.so.4, which " + server.path()
                    + "/lib/libcurl.so.4 lacks: libcurl 4 built with OpenSSL is needed",
                "dlopen failed", "cannot be loaded on this machine"},
            {"entry point was found", "succeeded", "can be loaded"}},
        {"no such file", machine + "/libnothing.so", 3, {"cannot be loaded: cannot open it"}, {}},
        {"not an ELF file", build + "/CMakeCache.txt", 3, {"it is not an ELF file"}, {}},
    };
    for (const Case& c: cases)
    {
        const CommandRun run = checkLoad(c.file);
        EXPECT_EQ(run.status, c.status) << c.name << ":\n" << run.output;
        for (const std::string& text: c.said)
            EXPECT_TRUE(contains(run.output, text)) << c.name << ": expected \"" << text << "\" in:\n"
                                                    << run.output;
        for (const std::string& text: c.notSaid)
            EXPECT_FALSE(contains(run.output, text)) << c.name << ": unexpected \"" << text << "\" in:\n"
                                                     << run.output;
    }
}

// The loader takes a library from a hardware-capability directory before the plain one: here
// the newer libvca_versioned.so, which has the version that the older one beside it lacks.
TEST(CheckLoad, FollowsTheLoaderIntoHardwareCapabilityDirectories)
{
    const std::string subdirectory = searchedCapabilityDirectory();
    if (subdirectory.empty())
        GTEST_SKIP() << "this machine's loader searches no hardware-capability directory";
    const std::string build = buildDirectory();
    const Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string file =
        scratch.place(build + "/check-load/machine/libneeds_new_version.so", "libneeds_new_version.so");
    scratch.place(build + "/check-load/machine/libvca_versioned.so", "libvca_versioned.so");
    const std::string chosen = scratch.place(
        build + "/check-load/elsewhere/libvca_versioned.so", subdirectory + "/libvca_versioned.so");

    const CommandRun run = checkLoad(file);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(
        contains(run.output, "libvca_versioned.so => " + chosen + " (from the plugin's RUNPATH $ORIGIN)"))
        << run.output;
    EXPECT_TRUE(contains(run.output, "can be loaded on this machine.")) << run.output;
    EXPECT_FALSE(contains(run.output, "MISSING")) << run.output;
}

std::vector<QJsonObject> jsonLines(const std::string& output, std::string* badLine)
{
    std::vector<QJsonObject> objects;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        if (!document.isObject())
        {
            *badLine = line;
            return objects;
        }
        objects.push_back(document.object());
    }
    return objects;
}

TEST(CheckLoad, JsonGivesOneObjectPerLibraryAndAVerdict)
{
    const std::string build = buildDirectory();
    struct Case
    {
        const char* name;
        std::string file;
        int status;
        bool loads;
        std::string library; //< A library object that must be there ...
        bool found; //< ... found or not.
        std::string load; //< The verdict's load step.
    };
    const Case cases[] = {
        {"the deployed plugin", build + "/plugins/libvca_metadata_plugin.so", 0, true, "libQt5Core.so.5",
            true, "passed"},
        {"a library the machine lacks", build + "/check-load/machine/libneeds_absent.so", 3, false,
            "libvca_absent.so", false, "failed"},
        {"no such file", build + "/check-load/machine/libnothing.so", 3, false, "", false, ""},
    };
    for (const Case& c: cases)
    {
        const CommandRun run = checkLoad(c.file, "--json");
        EXPECT_EQ(run.status, c.status) << c.name << ":\n" << run.output;
        std::string badLine;
        const std::vector<QJsonObject> objects = jsonLines(run.output, &badLine);
        ASSERT_TRUE(badLine.empty()) << c.name << ": not a JSON object: " << badLine;
        ASSERT_FALSE(objects.empty()) << c.name;
        const QJsonObject verdict = objects.back();
        EXPECT_EQ(verdict.value("kind").toString(), "verdict") << c.name << ":\n" << run.output;
        EXPECT_EQ(verdict.value("loads").toBool(!c.loads), c.loads) << c.name;
        EXPECT_EQ(verdict.value("problems").toArray().isEmpty(), c.loads) << c.name;
        if (!c.load.empty())
        {
            EXPECT_EQ(verdict.value("load").toString().toStdString(), c.load) << c.name;
        }
        if (c.library.empty())
            continue;
        int libraries = 0;
        bool seen = false;
        for (const QJsonObject& object: objects)
        {
            if (object.value("kind").toString() != "library")
                continue;
            ++libraries;
            EXPECT_TRUE(object.contains("path") && object.contains("neededBy")) << c.name;
            if (object.value("name").toString().toStdString() == c.library)
            {
                seen = true;
                EXPECT_EQ(object.value("found").toBool(!c.found), c.found) << c.name;
                EXPECT_EQ(object.value("path").isString(), c.found) << c.name;
            }
        }
        EXPECT_TRUE(seen) << c.name << ": no object for " << c.library << " in:\n" << run.output;
        EXPECT_GE(libraries, 1) << c.name;
    }
}

// The probe that loads the plugin must bring nothing in before it but the C library (and, in a
// sanitizer build, the sanitizer's run-time), or a library it had loaded would hide the
// plugin's own search for it.
TEST(CheckLoad, TheLoadProbeNeedsOnlyTheCLibrary)
{
    const std::string probe = buildDirectory() + "/lib/vca-tools/vca-load-probe";
    const CommandRun dynamic = runCommand("readelf -d '" + probe + "'");
    ASSERT_EQ(dynamic.status, 0) << dynamic.output;
    std::set<std::string> allowed = {"libc.so.6"};
#ifdef VCA_SANITIZED
    allowed.insert(
        {"libasan.so.8", "libubsan.so.1", "libtsan.so.2", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1"});
#endif
    std::istringstream lines(dynamic.output);
    int needed = 0;
    for (std::string line; std::getline(lines, line);)
    {
        EXPECT_FALSE(contains(line, "(RPATH)") || contains(line, "(RUNPATH)")) << line;
        const auto open = line.find("Shared library: [");
        if (open == std::string::npos)
            continue;
        ++needed;
        const std::string name = line.substr(open + 17, line.find(']', open) - open - 17);
        EXPECT_TRUE(allowed.contains(name)) << "the load probe needs " << name;
    }
    EXPECT_GE(needed, 1) << dynamic.output;
}

} // namespace
