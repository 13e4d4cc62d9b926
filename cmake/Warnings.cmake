# Warnings are errors in the project's own code; third-party headers come in as
# system includes through their imported targets and are not affected.
add_library(vca_warnings INTERFACE)
target_compile_options(vca_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough -Werror)

# vca_library(<name> SOURCES...): one of our libraries, static, compiled with the settings of
# the top-level CMakeLists.txt; the plugin, the tests and the tools link the same one.
function(vca_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PRIVATE vca_warnings)
endfunction()

# vca_program(<name> SOURCES...): a program of bin/, which finds plugins/ beside it; in a
# sanitizer tree it carries the sanitizers' run-time options (cmake/Sanitizers.cmake).
function(vca_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vca_warnings vca_sanitizer_options)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# vca_test(<name> SOURCES... [LIBS...] [LABELS label] [TIMEOUT s]): a GoogleTest program registered
# with CTest.
function(vca_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  vca_program(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vca_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT} ENVIRONMENT "VCA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    # gtest_discover_tests hands the properties on as one flat list, where a second label
    # would be read as a property name: one label, said here rather than lost.
    list(LENGTH T_LABELS labelCount)
    if(labelCount GREATER 1)
      message(FATAL_ERROR "vca_test(${name}): one label only, not ${T_LABELS}")
    endif()
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
