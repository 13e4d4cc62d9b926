# The plugin as a host sees it: loaded with dlopen from the build's plugins/ directory.
if(TARGET vca_host_support)
  vca_test(plugin_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_test.cpp
    LIBS vca_host_support Qt5::Core
    LABELS e2e)
  add_dependencies(plugin_test vca_metadata_plugin)
  target_compile_definitions(plugin_test PRIVATE
    VCA_MANIFEST_SOURCE_FILE="${PROJECT_SOURCE_DIR}/plugins/metadata/vca_metadata_plugin/resources/vca/manifest.json")
endif()
