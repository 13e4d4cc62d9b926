if(VCA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(VCA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VCA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VCA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The address-sanitizer runs (CMakePresets.json, scripts/test.sh) set intercept_tls_get_addr=0:
# the leak checker of GCC 12 keeps its record of a thread's dynamic TLS block after the library
# that owned it is unloaded, and at exit reads the stale record and crashes ("Tracer caught
# signal 11", "DTLS 9 at 0x15c-..."). The deployed plugin carries the logging library's
# thread_local variables and is unloaded by the tests; plugin_test's
# LogsThroughItsOwnLoggingNotTheHostsLibraryOfThatName shows it without the option.
