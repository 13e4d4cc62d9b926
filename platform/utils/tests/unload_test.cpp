// The support libraries must unload with the plugin that brought them in: a thread_local with
// a destructor or an STB_GNU_UNIQUE symbol would silently pin them in the host process.

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// $VCA_BUILD_DIR/lib, or lib/ beside the bin/ of this program.
std::string libraryDirectory()
{
    if (const char* buildDir = std::getenv("VCA_BUILD_DIR"))
        return std::string(buildDir) + "/lib";
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib").string();
}

TEST(Unload, SupportLibrariesLeaveTheProcessOnDlclose)
{
    for (const char* name: {"libvek_utils.so", "libvek_kit.so", "libvek_sdk.so", "libvek_plugin_utils.so",
             "libvek_fusion.so", "libvek_network.so"})
    {
        const std::string path = libraryDirectory() + "/" + name;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << name << ": " << dlerror();
        ASSERT_EQ(dlclose(handle), 0) << name;
        void* stillLoaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(stillLoaded, nullptr) << name << " stays loaded after its last dlclose";
        if (stillLoaded)
            dlclose(stillLoaded);
    }
}

} // namespace
