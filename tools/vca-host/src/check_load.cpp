#include "check_load.h"

#include <dlfcn.h>
#include <elf.h>
#include <glob.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "elf_file.h"

namespace vca_host {

namespace {

namespace fs = std::filesystem;

constexpr int kExitOk = 0;
constexpr int kExitLoadFailed = 3;
constexpr const char* kEntryPointName = "createVekMetadataPlugin";

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
    {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

void readLdSoConf(const std::string& path, std::vector<std::string>* directories, int depth = 0)
{
    std::ifstream file(path);
    if (!file || depth > 8)
        return;
    for (std::string line; std::getline(file, line);)
    {
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line.rfind("include", 0) == 0)
        {
            std::string pattern = line.substr(line.find_first_not_of(" \t", 7));
            if (!pattern.starts_with('/'))
                pattern = fs::path(path).parent_path() / pattern;
            glob_t matches{};
            if (glob(pattern.c_str(), 0, nullptr, &matches) == 0)
            {
                for (std::size_t i = 0; i < matches.gl_pathc; ++i)
                    readLdSoConf(matches.gl_pathv[i], directories, depth + 1);
            }
            globfree(&matches);
        }
        else
        {
            directories->push_back(line);
        }
    }
}

// The directories the dynamic loader searches after an object's own paths, for files of `kind`.
std::vector<std::string> systemDirectories(const ElfFile& kind)
{
    std::vector<std::string> directories;
    readLdSoConf("/etc/ld.so.conf", &directories);
    if (kind.is64Bit)
        directories.insert(directories.end(),
            {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64"});
    else
        directories.insert(
            directories.end(), {"/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu", "/lib32", "/usr/lib32"});
    directories.insert(directories.end(), {"/lib", "/usr/lib"});
    return directories;
}

struct Found
{
    std::string path;
    std::string where; //< "the plugin's RUNPATH $ORIGIN/../lib", "the system", ...
    ElfFile file;
};

struct Object
{
    std::string name; //< As needed, or the plugin's path.
    std::string path;
    ElfFile file;
};

class Checker
{
public:
    explicit Checker(const Object& plugin):
        m_plugin(plugin),
        m_systemDirectories(systemDirectories(plugin.file))
    {
        if (const char* path = std::getenv("LD_LIBRARY_PATH"))
            m_libraryPath = split(path, ':');
    }

    // Finds `name`, needed by `by`, among files of the plugin's architecture.
    std::optional<Found> find(const std::string& name, const Object& by) const
    {
        if (name.find('/') != std::string::npos)
            return candidate(name, "its path");
        const std::string origin = fs::absolute(by.path).parent_path().string();
        const auto searchList = [&](const std::string& list, const std::string& what) -> std::optional<Found>
        {
            for (std::string directory: split(list, ':'))
            {
                for (const char* token: {"$ORIGIN", "${ORIGIN}"})
                {
                    for (auto at = directory.find(token); at != std::string::npos; at = directory.find(token))
                        directory.replace(at, std::strlen(token), origin);
                }
                if (auto found = candidate((fs::path(directory) / name).string(), what))
                    return found;
            }
            return std::nullopt;
        };
        const std::string owner = by.path == m_plugin.path ? "the plugin's" : by.name + "'s";
        if (by.file.rpath && !by.file.runpath)
        {
            if (auto found = searchList(*by.file.rpath, owner + " RPATH " + *by.file.rpath))
                return found;
        }
        for (const std::string& directory: m_libraryPath)
        {
            if (auto found = candidate((fs::path(directory) / name).string(), "LD_LIBRARY_PATH"))
                return found;
        }
        if (by.file.runpath)
        {
            if (auto found = searchList(*by.file.runpath, owner + " RUNPATH " + *by.file.runpath))
                return found;
        }
        for (const std::string& directory: m_systemDirectories)
        {
            if (auto found = candidate((fs::path(directory) / name).string(), "the system"))
                return found;
        }
        return std::nullopt;
    }

private:
    std::optional<Found> candidate(const std::string& path, const std::string& where) const
    {
        std::error_code error;
        if (!fs::exists(path, error))
            return std::nullopt;
        std::string readError;
        auto file = ElfFile::read(path, &readError);
        // The loader passes over files of another architecture, as the 64-bit libraries of
        // /usr/lib when a 32-bit one is searched.
        if (!file || !file->sameKindAs(m_plugin.file))
            return std::nullopt;
        return Found{fs::weakly_canonical(path, error).string(), where, std::move(*file)};
    }

    const Object& m_plugin;
    std::vector<std::string> m_systemDirectories;
    std::vector<std::string> m_libraryPath;
};

// What a missing symbol version means, for the versions the plugin is known to need.
std::string versionHint(const std::string& version)
{
    if (version.rfind("GLIBC_", 0) == 0)
        return "glibc " + version.substr(6) + " or newer is needed";
    if (version.rfind("GLIBCXX_3.4.", 0) == 0)
    {
        static const std::map<int, const char*> kGcc = {
            {26, "9"}, {28, "10"}, {29, "11"}, {30, "12"}, {31, "13"}, {32, "14"}};
        const int minor = std::atoi(version.c_str() + 12);
        const auto gcc = kGcc.lower_bound(minor);
        return gcc != kGcc.end() && gcc->first == minor
            ? std::string("the libstdc++ of GCC ") + gcc->second + " or newer is needed"
            : std::string("a newer libstdc++ is needed");
    }
    if (version.rfind("CXXABI_", 0) == 0)
        return "a newer libstdc++ is needed";
    if (version.rfind("Qt_5", 0) == 0)
        return "Qt " + version.substr(3) + " or a newer Qt 5 is needed";
    if (version == "CURL_OPENSSL_4")
        return "libcurl 4 built with OpenSSL is needed (Debian: libcurl4); this one is another flavour, "
               "such as the GnuTLS one (libcurl3-gnutls)";
    return "a newer version of that library is needed";
}

} // namespace

std::string pluginFileVersion(const std::string& path)
{
    std::string error;
    const auto file = ElfFile::read(path, &error);
    if (!file)
        return "unknown (" + error + ")";
    if (file->packageMetadata.empty())
        return "unknown (the file carries no version note)";
    const QJsonObject metadata =
        QJsonDocument::fromJson(QByteArray::fromStdString(file->packageMetadata)).object();
    const QString version = metadata.value("version").toString();
    return version.isEmpty() ? "unknown (the version note has no version)" : version.toStdString();
}

int runCheckLoad(const std::string& path)
{
    std::string error;
    auto pluginFile = ElfFile::read(path, &error);
    if (!pluginFile)
    {
        std::printf(
            "%s cannot be loaded: %s. Check the path; the plugin is plugins/libvca_metadata_plugin.so.\n",
            path.c_str(), error.c_str());
        return kExitLoadFailed;
    }
    const Object plugin{path, path, std::move(*pluginFile)};
    std::printf("Plugin file %s: %s shared library, version %s.\n", path.c_str(), plugin.file.kind().c_str(),
        pluginFileVersion(path).c_str());

    int problems = 0;
    const auto& symbols = plugin.file.definedSymbols;
    if (std::find(symbols.begin(), symbols.end(), kEntryPointName) == symbols.end())
    {
        std::printf("PROBLEM: it does not export %s, so no server can use it as a metadata plugin.\n",
            kEntryPointName);
        ++problems;
    }

    // Every library of the plugin and of what it needs, breadth first, as the loader finds them.
    const Checker checker(plugin);
    std::map<std::string, std::optional<Found>> libraries; //< By needed name.
    std::deque<Object> pending{plugin};
    std::vector<Object> loaded{plugin};
    int foundIndirectly = 0;
    std::printf("Libraries it needs, and where this machine has them:\n");
    while (!pending.empty())
    {
        const Object object = pending.front();
        pending.pop_front();
        for (const std::string& name: object.file.needed)
        {
            if (libraries.contains(name))
                continue;
            auto found = checker.find(name, object);
            libraries[name] = found;
            const std::string neededBy = object.path == plugin.path ? "" : " (needed by " + object.name + ")";
            if (!found)
            {
                std::printf(
                    "  %s%s: MISSING, no %s file of that name in the search path. Install it, or copy it "
                    "into the lib/ directory beside plugins/.\n",
                    name.c_str(), neededBy.c_str(), plugin.file.kind().c_str());
                ++problems;
                continue;
            }
            if (object.path == plugin.path)
                std::printf(
                    "  %s => %s (from %s)\n", name.c_str(), found->path.c_str(), found->where.c_str());
            else
                ++foundIndirectly;
            Object next{name, found->path, found->file};
            pending.push_back(next);
            loaded.push_back(std::move(next));
        }
    }

    if (foundIndirectly > 0)
        std::printf("  and %d libraries that these need, found in the same way.\n", foundIndirectly);

    std::printf("Symbol versions:\n");
    int missingVersions = 0;
    for (const Object& object: loaded)
    {
        for (const ElfFile::VersionNeed& need: object.file.versionNeeds)
        {
            const auto library = libraries.find(need.file);
            if (library == libraries.end() || !library->second)
                continue; //< Reported as missing above.
            const auto& defined = library->second->file.versionDefinitions;
            for (const std::string& version: need.versions)
            {
                if (std::find(defined.begin(), defined.end(), version) != defined.end())
                    continue;
                const std::string who = object.path == plugin.path ? "the plugin" : object.name;
                std::printf("  MISSING: %s needs version %s of %s, which %s lacks: %s.\n", who.c_str(),
                    version.c_str(), need.file.c_str(), library->second->path.c_str(),
                    versionHint(version).c_str());
                ++missingVersions;
            }
        }
    }
    if (missingVersions == 0)
        std::printf("  every version that the plugin and its libraries need is there.\n");
    problems += missingVersions;

    static const ElfFile self = []
    {
        std::string ignored;
        return ElfFile::read("/proc/self/exe", &ignored).value_or(ElfFile{});
    }();
    bool loads = problems == 0;
    if (!plugin.file.sameKindAs(self))
    {
        std::printf(
            "Load: not tried, since this vca-host is %s and the plugin is %s; the result above is from the "
            "files alone. The vca-host of a %s build loads it for real.\n",
            self.kind().c_str(), plugin.file.kind().c_str(), plugin.file.kind().c_str());
    }
    else if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        const bool entryPoint = dlsym(handle, kEntryPointName) != nullptr;
        std::printf("Load: dlopen succeeded%s.\n", entryPoint ? ", and the entry point is there" : "");
        dlclose(handle);
        loads = loads && entryPoint;
    }
    else
    {
        const char* reason = dlerror();
        std::printf("Load: dlopen failed: %s\n", reason ? reason : "no reason given");
        loads = false;
    }

    if (loads)
    {
        std::printf("Result: the plugin can be loaded on this machine%s.\n",
            plugin.file.sameKindAs(self) ? "" : " (as far as its files tell)");
        return kExitOk;
    }
    std::printf("Result: the plugin cannot be loaded on this machine; %s.\n",
        problems > 0 ? (std::to_string(problems) + " problem" + (problems > 1 ? "s" : "") + " above").c_str()
                     : "see the load error above");
    return kExitLoadFailed;
}

} // namespace vca_host
