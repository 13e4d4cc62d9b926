// vca-load-probe PLUGIN ENTRY-POINT: loads PLUGIN with dlopen (RTLD_NOW) and looks up
// ENTRY-POINT, in a process that has loaded nothing but the C library, so that every library
// the plugin needs is found and bound as in a fresh server process, not taken from what
// vca-host has loaded itself. Started by vca-host --check-load; writes one line to standard
// output and exits 0 (loaded, entry point there), 1 (dlopen failed), 2 (no entry point) or
// 3 (bad usage).
//
// Only functions of the C library are used, and the program is linked "as needed", so that
// neither libstdc++ nor libgcc_s is loaded before the plugin brings them in.

#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fputs("usage: vca-load-probe PLUGIN ENTRY-POINT\n", stderr);
        return 3;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        const char* reason = dlerror();
        printf("dlopen failed: %s\n", reason ? reason : "no reason given");
        return 1;
    }
    const bool entryPoint = dlsym(handle, argv[2]) != nullptr;
    printf(entryPoint ? "loaded, entry point found\n" : "loaded, no entry point\n");
    fflush(stdout);
    // Unloading runs the plugin's destructors, as a server's unload does.
    dlclose(handle);
    return entryPoint ? 0 : 2;
}
