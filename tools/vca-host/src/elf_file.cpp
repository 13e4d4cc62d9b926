/*
 * Reads an ELF file whole into memory and copies out the names and versions a loader would work
 * with. ElfFile::read checks the identification bytes, picks the class and runs the one parse
 * template with the matching system structures. parse walks the section table and fills the
 * ElfFile section by section, taking names from the string table that each section links to. File
 * offsets go through Bytes, so one that points outside the data ends a loop, gives an empty name
 * or fails the parse.
 */
#include "elf_file.h"

#include <elf.h>

#include <cstring>

#include <QtCore/QFile>

namespace vca_host {

namespace {

constexpr std::uint32_t kPackageMetadataNote = 0xcafe1a7e;

// Gives the 32-bit structures the member names parse uses, so one template serves both classes.
// Only structures whose layout differs between the classes need an entry here.
struct Elf32Types
{
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Dyn = Elf32_Dyn;
    using Sym = Elf32_Sym;
};

struct Elf64Types
{
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Dyn = Elf64_Dyn;
    using Sym = Elf64_Sym;
};

// The file's bytes, read with every offset checked: a damaged file gives an error, not a crash.
class Bytes
{
public:
    explicit Bytes(std::string data):
        m_data(std::move(data))
    {
    }

    template<typename T>
    bool read(std::uint64_t offset, T* value) const
    {
        // Compared by subtraction, because offset + sizeof(T) could wrap around for a huge offset.
        // With 100 bytes of data, a 16-byte T can be read at 84 but not at 85.
        if (offset > m_data.size() || m_data.size() - offset < sizeof(T))
            return false;
        // Copied rather than cast, since an offset in the file need not be aligned for T.
        std::memcpy(value, m_data.data() + offset, sizeof(T));
        return true;
    }

    // The NUL-terminated text at `offset` of the section [start, start + size).
    std::string text(std::uint64_t start, std::uint64_t size, std::uint64_t offset) const
    {
        // The whole section must lie inside the data and the offset inside the section. Otherwise
        // the text is empty, which a caller cannot tell from an empty name.
        if (start > m_data.size() || offset >= size || size > m_data.size() - start)
            return {};
        const char* begin = m_data.data() + start + offset;
        const std::size_t room = static_cast<std::size_t>(size - offset);
        // Text without a NUL is cut at the end of the section.
        return std::string(begin, strnlen(begin, room));
    }

private:
    std::string m_data;
};

template<typename Types>
bool parse(const Bytes& bytes, ElfFile* file, std::string* error)
{
    typename Types::Ehdr header{};
    bytes.read(0, &header);
    // A file too short for the header leaves it zeroed, and a zero type is refused here, so the
    // read above needs no check of its own.
    if (header.e_type != ET_DYN && header.e_type != ET_EXEC)
    {
        *error = "it is not a shared library";
        return false;
    }
    file->machine = header.e_machine;

    std::vector<typename Types::Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
    {
        // A missing table entry fails the whole parse, while damage inside one section only ends
        // that section's loop and keeps what was read before it.
        if (!bytes.read(header.e_shoff + i * sizeof(typename Types::Shdr), &sections[i]))
        {
            *error = "its section table is cut short";
            return false;
        }
    }
    const auto stringAt = [&](std::uint32_t stringSection, std::uint64_t offset)
    {
        if (stringSection >= sections.size())
            return std::string();
        const auto& strings = sections[stringSection];
        return bytes.text(strings.sh_offset, strings.sh_size, offset);
    };

    for (const auto& section: sections)
    {
        if (section.sh_type == SHT_DYNAMIC)
        {
            for (std::uint64_t at = 0; at + sizeof(typename Types::Dyn) <= section.sh_size;
                 at += sizeof(typename Types::Dyn))
            {
                typename Types::Dyn entry{};
                // DT_NULL ends the list even when the section has room for more entries.
                if (!bytes.read(section.sh_offset + at, &entry) || entry.d_tag == DT_NULL)
                    break;
                const auto value = static_cast<std::uint64_t>(entry.d_un.d_val);
                if (entry.d_tag == DT_NEEDED)
                    file->needed.push_back(stringAt(section.sh_link, value));
                else if (entry.d_tag == DT_SONAME)
                    file->soname = stringAt(section.sh_link, value);
                else if (entry.d_tag == DT_RPATH)
                    file->rpath = stringAt(section.sh_link, value);
                else if (entry.d_tag == DT_RUNPATH)
                    file->runpath = stringAt(section.sh_link, value);
            }
        }
        else if (section.sh_type == SHT_GNU_verneed)
        {
            std::uint64_t at = section.sh_offset;
            // Each record gives the distance to the next one from its own start. Both the count in
            // sh_info and a zero distance end the walk, so a chain cannot run longer than the
            // count.
            for (std::uint32_t i = 0; i < section.sh_info; ++i)
            {
                Elf32_Verneed need{}; //< The same layout in both classes.
                if (!bytes.read(at, &need))
                    break;
                ElfFile::VersionNeed entry{stringAt(section.sh_link, need.vn_file), {}};
                std::uint64_t auxAt = at + need.vn_aux;
                for (std::uint16_t j = 0; j < need.vn_cnt; ++j)
                {
                    Elf32_Vernaux aux{};
                    if (!bytes.read(auxAt, &aux))
                        break;
                    entry.versions.push_back(stringAt(section.sh_link, aux.vna_name));
                    if (aux.vna_next == 0)
                        break;
                    auxAt += aux.vna_next;
                }
                file->versionNeeds.push_back(std::move(entry));
                if (need.vn_next == 0)
                    break;
                at += need.vn_next;
            }
        }
        else if (section.sh_type == SHT_GNU_verdef)
        {
            std::uint64_t at = section.sh_offset;
            for (std::uint32_t i = 0; i < section.sh_info; ++i)
            {
                Elf32_Verdef definition{};
                Elf32_Verdaux aux{};
                // Only the first auxiliary record is read: it holds the version's own name, and
                // later ones name the versions it builds on.
                if (!bytes.read(at, &definition) || !bytes.read(at + definition.vd_aux, &aux))
                    break;
                file->versionDefinitions.push_back(stringAt(section.sh_link, aux.vda_name));
                if (definition.vd_next == 0)
                    break;
                at += definition.vd_next;
            }
        }
        else if (section.sh_type == SHT_DYNSYM)
        {
            // Starts at the second entry, because symbol 0 is reserved and names nothing.
            for (std::uint64_t at = sizeof(typename Types::Sym);
                 at + sizeof(typename Types::Sym) <= section.sh_size; at += sizeof(typename Types::Sym))
            {
                typename Types::Sym symbol{};
                if (!bytes.read(section.sh_offset + at, &symbol))
                    break;
                if (symbol.st_shndx != SHN_UNDEF)
                    file->definedSymbols.push_back(stringAt(section.sh_link, symbol.st_name));
            }
        }
        else if (section.sh_type == SHT_NOTE)
        {
            // Notes have 4-byte words in both classes.
            std::uint64_t at = 0;
            while (at + 12 <= section.sh_size)
            {
                std::uint32_t nameSize = 0, descriptionSize = 0, type = 0;
                if (!bytes.read(section.sh_offset + at, &nameSize)
                    || !bytes.read(section.sh_offset + at + 4, &descriptionSize)
                    || !bytes.read(section.sh_offset + at + 8, &type))
                    break;
                const std::uint64_t nameAt = at + 12;
                // Name and description are each padded to 4 bytes. For a note at 0 with a 5-byte
                // name, the description starts at 12 + 8 = 20; if it has 10 bytes, the next note
                // is at 20 + 12 = 32.
                const std::uint64_t descriptionAt = nameAt + (nameSize + 3ULL) / 4 * 4;
                if (descriptionAt + descriptionSize > section.sh_size)
                    break;
                // Note types are only distinct within one owner name, so both are compared. The
                // description's own end is passed as the limit, so text without a NUL does not run
                // on into the next note.
                if (type == kPackageMetadataNote
                    && bytes.text(section.sh_offset, section.sh_size, nameAt) == "FDO")
                    file->packageMetadata =
                        bytes.text(section.sh_offset, descriptionAt + descriptionSize, descriptionAt);
                at = descriptionAt + (descriptionSize + 3ULL) / 4 * 4;
            }
        }
    }
    return true;
}

} // namespace

std::optional<ElfFile> ElfFile::read(const std::string& path, std::string* error)
{
    QFile stream(QString::fromStdString(path));
    if (!stream.open(QIODevice::ReadOnly))
    {
        *error = "cannot open it: " + stream.errorString().toStdString();
        return std::nullopt;
    }
    Bytes bytes{stream.readAll().toStdString()};
    unsigned char ident[EI_NIDENT]{};
    if (!bytes.read(0, &ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    {
        *error = "it is not an ELF file";
        return std::nullopt;
    }
    // The structures are copied without swapping bytes, so only this byte order can be read.
    if (ident[EI_DATA] != ELFDATA2LSB)
    {
        *error = "it is not a little-endian ELF file";
        return std::nullopt;
    }
    ElfFile file;
    bool parsed = false;
    if (ident[EI_CLASS] == ELFCLASS32)
    {
        parsed = parse<Elf32Types>(bytes, &file, error);
    }
    else if (ident[EI_CLASS] == ELFCLASS64)
    {
        file.is64Bit = true;
        parsed = parse<Elf64Types>(bytes, &file, error);
    }
    else
    {
        *error = "its ELF class is unknown";
    }
    if (!parsed)
        return std::nullopt;
    return file;
}

std::string ElfFile::kind() const
{
    if (machine == EM_386 && !is64Bit)
        return "32-bit x86";
    if (machine == EM_X86_64 && is64Bit)
        return "64-bit x86";
    // Class and machine must both fit for the short names above: EM_X86_64 (62) in a 32-bit file
    // gives "32-bit machine 62".
    return std::string(is64Bit ? "64-bit" : "32-bit") + " machine " + std::to_string(machine);
}

} // namespace vca_host
