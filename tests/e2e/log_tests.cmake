# The plugin's log through the built plugin: the camera on every line, the rate bound.
vca_test(log_test SOURCES log_test.cpp LIBS vca_manager_test_fixture LABELS e2e)
add_dependencies(log_test vca_metadata_plugin_dev)
target_compile_options(log_test PRIVATE ${VCA_MANAGER_REGEX_WORKAROUND})
target_compile_definitions(log_test PRIVATE
  VCA_MANIFEST_SOURCE_FILE="${PROJECT_SOURCE_DIR}/plugins/metadata/vca_metadata_plugin/resources/vca/manifest.json")
