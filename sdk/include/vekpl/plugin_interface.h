#pragma once

// Root of the host's plugin ABI: 16-byte interface identifiers and the reference-counted
// base interface. Every object that crosses the plugin boundary derives from PluginInterface.

#include <cstring>

namespace vekpl {

struct VEK_GUID
{
    unsigned char bytes[16];
};
static_assert(sizeof(VEK_GUID) == 16 && alignof(VEK_GUID) == 1,
    "VEK_GUID crosses the plugin ABI as 16 bytes with no alignment of their own");

inline bool operator==(const VEK_GUID& left, const VEK_GUID& right)
{
    return std::memcmp(left.bytes, right.bytes, sizeof(left.bytes)) == 0;
}

// The identifier of an interface, for code written once for every interface (queryInterface):
// InterfaceId<I>::value. Specialised beside each interface; an interface without one does
// not compile there, rather than answering with its base's identifier.
template<class Interface>
struct InterfaceId;

// e03b8532-9531-41d6-982a-ca7bf0269780
inline constexpr VEK_GUID IID_PluginInterface = {
    {0xe0, 0x3b, 0x85, 0x32, 0x95, 0x31, 0x41, 0xd6, 0x98, 0x2a, 0xca, 0x7b, 0xf0, 0x26, 0x97, 0x80}};

class PluginInterface
{
public:
    virtual ~PluginInterface() = default;

    // Any thread. Returns this object as the interface `interfaceId` with one more reference,
    // or null (count unchanged) when the object does not implement it.
    virtual void* queryInterface(const VEK_GUID& interfaceId) = 0;

    // Any thread, atomic. Return the count after the change; releaseRef destroys the object at 0.
    virtual int addRef() = 0;
    virtual int releaseRef() = 0;
};
template<>
struct InterfaceId<PluginInterface>
{
    static constexpr const VEK_GUID& value = IID_PluginInterface;
};

} // namespace vekpl
