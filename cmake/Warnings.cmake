# Warnings are errors in the project's own code; third-party headers come in as
# system includes through their imported targets and are not affected.
add_library(vca_warnings INTERFACE)
target_compile_options(vca_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough -Werror)

# vca_support_library(<name> SOURCES...): one of the stand-in libraries of lib/, which the
# tests, the tools and the development variant of the plugin link; the deployed plugin carries
# <name>_embedded inside itself (cmake/Embedded.cmake). A deployment tree builds lib/ only
# when something of it needs it.
function(vca_support_library name)
  if(VCA_BUILD_DEVELOPMENT)
    add_library(${name} SHARED ${ARGN})
  else()
    add_library(${name} SHARED EXCLUDE_FROM_ALL ${ARGN})
  endif()
  vca_embeddable(${name})
  target_link_libraries(${name} PRIVATE vca_warnings)
  # A unique (STB_GNU_UNIQUE) symbol, as inline statics of headers make, would mark the
  # library NODELETE and keep it loaded after the plugin that pulled it in is unloaded.
  # (clang makes none: the option is g++'s.)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    CXX_VISIBILITY_PRESET default)
  if(VCA_BUILD_TOOLS)
    # The tools archive keeps them in its private directory, never in a lib/ of a server's name.
    install(TARGETS ${name} LIBRARY DESTINATION lib/vca-tools COMPONENT tools)
  endif()
endfunction()

# vca_program(<name> SOURCES...): a program of bin/ that finds lib/ and plugins/ beside it.
function(vca_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vca_warnings)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    BUILD_RPATH "$ORIGIN/../lib"
    # lib/ in the build tree, the tools archive's private lib/vca-tools/ when installed.
    INSTALL_RPATH "$ORIGIN/../lib/vca-tools:$ORIGIN/../lib")
endfunction()

# vca_test(<name> SOURCES... [LABELS l...]): a GoogleTest program registered with CTest.
function(vca_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  vca_program(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/include)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT} ENVIRONMENT "VCA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
