// The sanitizers' run-time options of every program of a sanitizer tree (cmake/Sanitizers.cmake
// says why intercept_tls_get_addr=0). The run-time reads these first and the environment's
// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS after them.

#define VCA_SANITIZER_OPTIONS_EXPORT extern "C" __attribute__((visibility("default"), used))

VCA_SANITIZER_OPTIONS_EXPORT const char* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0";
}

VCA_SANITIZER_OPTIONS_EXPORT const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

VCA_SANITIZER_OPTIONS_EXPORT const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}
