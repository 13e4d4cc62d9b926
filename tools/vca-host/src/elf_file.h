#pragma once

// What the dynamic loader reads of a shared library, read from the file without loading it, for
// either class (32-bit and 64-bit ELF), so that a 64-bit program can check a 32-bit plugin.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vca_host {

struct ElfFile
{
    struct VersionNeed
    {
        std::string file; //< The needed library's name, e.g. "libstdc++.so.6".
        std::vector<std::string> versions; //< e.g. "GLIBCXX_3.4.30".
    };

    bool is64Bit = false;
    std::uint16_t machine = 0; //< EM_386, EM_X86_64, ...
    std::string soname;
    std::vector<std::string> needed; //< DT_NEEDED, in order.
    std::optional<std::string> rpath; //< DT_RPATH
    std::optional<std::string> runpath; //< DT_RUNPATH
    std::vector<VersionNeed> versionNeeds; //< .gnu.version_r
    std::vector<std::string> versionDefinitions; //< .gnu.version_d, the file's own name first
    std::vector<std::string> definedSymbols; //< Defined in .dynsym.
    std::string packageMetadata; //< The JSON of an FDO package note, empty when none.

    // Null with `error` set when the file cannot be read or is no ELF shared object or program.
    static std::optional<ElfFile> read(const std::string& path, std::string* error);

    // "32-bit x86", "64-bit x86", or the class and machine number.
    std::string kind() const;
    bool sameKindAs(const ElfFile& other) const
    {
        return is64Bit == other.is64Bit && machine == other.machine;
    }
};

} // namespace vca_host
