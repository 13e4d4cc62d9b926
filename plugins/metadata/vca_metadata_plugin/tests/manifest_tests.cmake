# The manifest records, their JSON form and the loading of the manifest text. The built-in
# resource is compiled into the test as well, so that loading finds it without the plugin.
vca_test(manifest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp ${VCA_PLUGIN_RESOURCES}
  LIBS vca_manifest Qt5::Core)
target_compile_definitions(manifest_test PRIVATE
  VCA_MANIFEST_SOURCE_FILE="${CMAKE_CURRENT_SOURCE_DIR}/resources/vca/manifest.json")

# The plugin object itself, for what the host cannot reach through the library's one exported
# symbol (eventByUuid): the plugin's own objects with the libraries of its development variant.
vca_test(plugin_object_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_object_test.cpp $<TARGET_OBJECTS:vca_metadata_plugin_objects>
  LIBS vca_plugin_development_libraries)

# The event packet the manager hands to the host.
vca_test(event_packet_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_packet_test.cpp
  LIBS vek_sdk)
target_include_directories(event_packet_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
