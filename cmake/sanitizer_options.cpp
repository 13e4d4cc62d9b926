// The sanitizers' run-time options of every program of a sanitizer tree (cmake/Sanitizers.cmake
// says why intercept_tls_get_addr=0). The run-time reads these first and the environment's
// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS after them. A program that needs more of the
// address sanitizer defines vcaProgramAsanOptions().

#include <cstddef>

#define VCA_SANITIZER_OPTIONS_EXPORT extern "C" __attribute__((visibility("default"), used))

// The program's own additions to the address sanitizer's options, if it has any.
extern "C" __attribute__((weak)) const char* vcaProgramAsanOptions();

namespace {

constexpr const char kAsanOptions[] =
    "detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0";

// Read before any constructor runs: plain characters, no library.
char g_asanOptions[512];

void append(std::size_t* length, const char* text)
{
    while (*text && *length + 1 < sizeof(g_asanOptions))
        g_asanOptions[(*length)++] = *text++;
    g_asanOptions[*length] = '\0';
}

} // namespace

VCA_SANITIZER_OPTIONS_EXPORT const char* __asan_default_options() // NOLINT(bugprone-reserved-identifier)
{
    std::size_t length = 0;
    append(&length, kAsanOptions);
    if (vcaProgramAsanOptions)
    {
        append(&length, ":");
        append(&length, vcaProgramAsanOptions());
    }
    return g_asanOptions;
}

VCA_SANITIZER_OPTIONS_EXPORT const char* __ubsan_default_options() // NOLINT(bugprone-reserved-identifier)
{
    return "print_stacktrace=1:halt_on_error=1";
}

VCA_SANITIZER_OPTIONS_EXPORT const char* __tsan_default_options() // NOLINT(bugprone-reserved-identifier)
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
