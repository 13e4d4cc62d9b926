if(VCA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(VCA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VCA_SANITIZE STREQUAL "fuzzer")
  # libFuzzer's coverage in every object; only the fuzz programs link libFuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VCA_SANITIZE=fuzzer needs clang (cmake --preset fuzz)")
  endif()
  # Warning groups that only g++ knows (-Wtsan) are named in pragmas of our sources.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT VCA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VCA_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()

# The sanitizers' run-time options are compiled into every program of a sanitizer tree
# (cmake/sanitizer_options.cpp), so that ctest, the scripts and a person running a test by hand
# get the same; ASAN_OPTIONS and the others in the environment still add to them or override
# them. The address sanitizer's carry intercept_tls_get_addr=0: the leak checker of GCC 12
# keeps its record of a thread's dynamic TLS block after the library that owned it is
# unloaded, and at exit reads the stale record and crashes ("Tracer caught signal 11",
# "DTLS 9 at 0x15c-..."). The plugin carries the logging library's thread_local variables and
# is unloaded by the tests; plugin_test's LogsThroughItsOwnLoggingNotTheHostsLibraryOfThatName
# shows it without the option.
add_library(vca_sanitizer_options INTERFACE)
if(VCA_SANITIZE)
  add_library(vca_sanitizer_options_object OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)
  # Called while the run-time starts, before its shadow memory is there: not instrumented.
  target_compile_options(vca_sanitizer_options_object PRIVATE -fno-sanitize=all)
  target_link_libraries(vca_sanitizer_options INTERFACE $<TARGET_OBJECTS:vca_sanitizer_options_object>)
endif()
