#pragma once

// The generic plugin interfaces, each adding its operations after those of its base.

#include <vekpl/plugin_interface.h>

namespace vekpl {

// A name/value pair of the host's plugin settings.
struct Setting
{
    const char* name;
    const char* value;
};
static_assert(sizeof(Setting) == 2 * sizeof(const char*) && alignof(Setting) == alignof(const char*),
    "Setting crosses the plugin ABI as two pointers with no padding");

// e53cf93d-61d3-4261-9d25-9b7b3f3a812b
inline constexpr VEK_GUID IID_Plugin = {
    {0xe5, 0x3c, 0xf9, 0x3d, 0x61, 0xd3, 0x42, 0x61, 0x9d, 0x25, 0x9b, 0x7b, 0x3f, 0x3a, 0x81, 0x2b}};

class Plugin: public PluginInterface
{
public:
    // Static text owned by the plugin, valid while the library is loaded.
    virtual const char* name() const = 0;
    // `settings` is read during the call only.
    virtual void setSettings(const Setting* settings, int count) = 0;
};
template<>
struct InterfaceId<Plugin>
{
    static constexpr const VEK_GUID& value = IID_Plugin;
};

// 100afc3e-ca63-47fb-9d5d-0440fc59f866
inline constexpr VEK_GUID IID_Plugin2 = {
    {0x10, 0x0a, 0xfc, 0x3e, 0xca, 0x63, 0x47, 0xfb, 0x9d, 0x5d, 0x04, 0x40, 0xfc, 0x59, 0xf8, 0x66}};

class Plugin2: public Plugin
{
public:
    // The container is the host's; the plugin takes no reference to it.
    virtual void setPluginContainer(PluginInterface* container) = 0;
};
template<>
struct InterfaceId<Plugin2>
{
    static constexpr const VEK_GUID& value = IID_Plugin2;
};

// 736bd7ab-461c-46f0-9192-563b02eda178
inline constexpr VEK_GUID IID_Plugin3 = {
    {0x73, 0x6b, 0xd7, 0xab, 0x46, 0x1c, 0x46, 0xf0, 0x91, 0x92, 0x56, 0x3b, 0x02, 0xed, 0xa1, 0x78}};

class Plugin3: public Plugin2
{
public:
    // `locale` is read during the call only.
    virtual void setLocale(const char* locale) = 0;
};
template<>
struct InterfaceId<Plugin3>
{
    static constexpr const VEK_GUID& value = IID_Plugin3;
};

} // namespace vekpl
