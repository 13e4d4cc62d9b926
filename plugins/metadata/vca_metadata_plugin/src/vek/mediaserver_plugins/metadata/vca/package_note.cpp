// The plugin's version, readable from the file without loading it: an ELF note of the package
// metadata kind (owner "FDO", type 0xcafe1a7e) holding a JSON text, which `readelf --notes`
// prints, `strings` shows and `vca-host --manifest` reads.

#include <cstddef>
#include <cstdint>

#include <vca_version.h>

namespace {

constexpr char kMetadata[] =
    "{\"type\":\"tar\",\"name\":\"vca-metadata-plugin\",\"version\":\"" VCA_PLUGIN_VERSION
    "\",\"architecture\":\"" VCA_PLUGIN_ARCHITECTURE "\"}";

constexpr std::uint32_t kPackageMetadataType = 0xcafe1a7e;

// An ELF note: sizes and type, then the owner's name and the description, each padded to 4.
struct PackageNote
{
    std::uint32_t nameSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char name[4];
    char description[(sizeof(kMetadata) + 3) / 4 * 4];
};

constexpr PackageNote makeNote()
{
    PackageNote note{4, sizeof(kMetadata), kPackageMetadataType, {'F', 'D', 'O', '\0'}, {}};
    for (std::size_t i = 0; i < sizeof(kMetadata); ++i)
        note.description[i] = kMetadata[i];
    return note;
}

// The assembler gives a section named .note.* the type SHT_NOTE, and the linker puts it in the
// PT_NOTE segment.
[[gnu::used, gnu::section(".note.package")]] alignas(4) const PackageNote kNote = makeNote();

} // namespace
