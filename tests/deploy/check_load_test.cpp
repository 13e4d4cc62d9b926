// vca-host --check-load as an integrator runs it on a server's machine: the deployed plugin, a
// file whose library the machine lacks, and one that needs a symbol version the machine's copy
// of its library lacks (built by tests/deploy/CMakeLists.txt into check-load/).

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string buildDirectory()
{
    if (const char* directory = std::getenv("VCA_BUILD_DIR"); directory && *directory)
        return directory;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

struct CheckRun
{
    int status = -1;
    std::string output;
};

CheckRun checkLoad(const std::string& file)
{
    const std::string command = "'" + buildDirectory() + "/bin/vca-host' --check-load '" + file + "' 2>&1";
    CheckRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    while (const std::size_t read = fread(chunk, 1, sizeof(chunk), pipe))
        run.output.append(chunk, read);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(CheckLoad, TellsWhatAFileNeedsWhereItIsAndWhatIsMissing)
{
    const std::string machine = buildDirectory() + "/check-load/machine";
    struct Case
    {
        const char* name;
        std::string file;
        int status;
        std::vector<std::string> said;
        std::vector<std::string> notSaid;
    };
    const Case cases[] = {
        {"the deployed plugin", buildDirectory() + "/plugins/libvca_metadata_plugin.so", 0,
            {"libQt5Core.so.5 => /", "libQt5Network.so.5 => /", "libcurl.so.4 => /", "version 1.",
                "dlopen succeeded, and the entry point is there", "can be loaded on this machine"},
            {"MISSING", "libvek_"}},
        // libvca_absent.so is in check-load/elsewhere, on no search path of the file.
        {"a library the machine lacks", machine + "/libneeds_absent.so", 3,
            {"libvca_absent.so: MISSING", "dlopen failed", "cannot be loaded on this machine"}, {}},
        // Linked against the newer libvca_versioned.so; its RUNPATH finds the older one beside it.
        {"a symbol version the machine's copy lacks", machine + "/libneeds_new_version.so", 3,
            {"libvca_versioned.so => " + machine + "/libvca_versioned.so (from the plugin's RUNPATH $ORIGIN)",
                "MISSING: the plugin needs version VCA_TEST_2.0 of libvca_versioned.so", "dlopen failed",
                "cannot be loaded on this machine"},
            {}},
        {"no such file", machine + "/libnothing.so", 3, {"cannot be loaded: cannot open it"}, {}},
        {"not an ELF file", buildDirectory() + "/CMakeCache.txt", 3, {"it is not an ELF file"}, {}},
    };
    for (const Case& c: cases)
    {
        const CheckRun run = checkLoad(c.file);
        EXPECT_EQ(run.status, c.status) << c.name << ":\n" << run.output;
        for (const std::string& text: c.said)
            EXPECT_TRUE(contains(run.output, text)) << c.name << ": expected \"" << text << "\" in:\n"
                                                    << run.output;
        for (const std::string& text: c.notSaid)
            EXPECT_FALSE(contains(run.output, text)) << c.name << ": unexpected \"" << text << "\" in:\n"
                                                     << run.output;
    }
}

} // namespace
