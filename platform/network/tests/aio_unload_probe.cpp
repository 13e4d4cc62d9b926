// Loads and closes, twice, a module that pulls in the network library, and checks that each
// close really unloads the library and takes its I/O threads with it. Exit code 0 when so.
// Usage: aio_unload_probe <module path>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int threadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry: std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

bool networkLibraryLoaded()
{
    void* handle = dlopen("libvek_network.so", RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <module>\n", argv[0]);
        return 2;
    }

    // A listener for the module's socket to connect to; connections wait in the backlog.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0
        || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("listener");
        return 2;
    }

    // A sanitizer's helper thread starts with the first thread created; let it start now.
    std::thread([] {}).join();
    const int baseline = threadCount();
    for (int round = 1; round <= 2; ++round)
    {
        void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!module)
        {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 2;
        }
        auto start = reinterpret_cast<void (*)(unsigned short)>(dlsym(module, "aioModuleStart"));
        auto stop = reinterpret_cast<void (*)()>(dlsym(module, "aioModuleStop"));
        if (!start || !stop)
        {
            std::fprintf(stderr, "module lacks its entry points\n");
            return 2;
        }
        start(ntohs(address.sin_port));
        if (threadCount() <= baseline)
        {
            std::fprintf(stderr, "round %d: no I/O thread was started\n", round);
            return 1;
        }
        stop();
        if (dlclose(module) != 0)
        {
            std::fprintf(stderr, "dlclose: %s\n", dlerror());
            return 1;
        }
        if (networkLibraryLoaded())
        {
            std::fprintf(stderr, "round %d: the network library stayed loaded (NODELETE?)\n", round);
            return 1;
        }
        if (const int count = threadCount(); count != baseline)
        {
            std::fprintf(
                stderr, "round %d: %d threads left running, %d before loading\n", round, count, baseline);
            return 1;
        }
    }
    close(listener);
    std::puts("unloaded cleanly");
    return 0;
}
