vca_test(aio_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aio_test.cpp LIBS vek_network)
vca_test(tcp_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_socket_test.cpp LIBS vek_network)
vca_test(socket_address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_address_test.cpp LIBS vek_network)

# The unload probe must not link the network library itself: it loads it through the module.
add_library(aio_unload_module MODULE ${CMAKE_CURRENT_LIST_DIR}/aio_unload_module.cpp)
target_link_libraries(aio_unload_module PRIVATE vek_network vca_warnings)
# Exports only its entry points, as the plugin does, so that no symbol of its own pins it.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/aio_unload_module.map
  "{ global: aioModuleStart; aioModuleStop; local: *; };\n")
target_link_options(aio_unload_module PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_BINARY_DIR}/aio_unload_module.map)
set_target_properties(aio_unload_module PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testlib
  BUILD_RPATH "$ORIGIN/../lib"
  INSTALL_RPATH "$ORIGIN/../lib"
  CXX_VISIBILITY_PRESET hidden)
vca_program(aio_unload_probe ${CMAKE_CURRENT_LIST_DIR}/aio_unload_probe.cpp)
target_link_libraries(aio_unload_probe PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(aio_test aio_unload_module aio_unload_probe)
target_compile_definitions(aio_test PRIVATE
  AIO_UNLOAD_PROBE="$<TARGET_FILE:aio_unload_probe>"
  AIO_UNLOAD_MODULE="$<TARGET_FILE:aio_unload_module>")
