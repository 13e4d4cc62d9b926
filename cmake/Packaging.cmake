# Release archives (CPack), one per kind of tree:
#   a deployment tree (i386-deploy): vca-metadata-plugin-VERSION-i386.tar.gz, laid out as the
#     server's plugin directory, to unpack into the server's directory:
#     plugins/libvca_metadata_plugin.so, plugins/vca/manifest.json.example, plugins/vca/INSTALL.txt;
#   a tree with the tools (native, i386): vca-tools-VERSION-ARCH.tar.gz, everything in one
#     directory of that name: bin/vca-host, bin/vca-camera-sim, INSTALL.txt and, in the private
#     lib/vca-tools/, what the tools need (the load probe of --check-load). It holds no file
#     named like one of a server's: no plugin, nothing in lib/ itself.
# cmake --build --preset i386-deploy --target package   (the plugin archive)
# cmake --build --preset i386 --target package          (the 32-bit tools archive)

set(VCA_VERSION_TEXT ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/INSTALL.txt ${CMAKE_BINARY_DIR}/packaging/INSTALL.txt @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/INSTALL.txt DESTINATION plugins/vca COMPONENT plugin)

if(TARGET vca-host AND TARGET vca-camera-sim)
  install(TARGETS vca-host vca-camera-sim RUNTIME DESTINATION bin COMPONENT tools)
  install(TARGETS vca-load-probe RUNTIME DESTINATION lib/vca-tools COMPONENT tools)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/INSTALL.txt DESTINATION . COMPONENT tools)
endif()

set(CPACK_PACKAGE_NAME vca-metadata-plugin)
set(CPACK_PACKAGE_VENDOR "VCA metadata plugin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Metadata plugin for VCA cameras, for a video-management media server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_ARCHIVE_PLUGIN_FILE_NAME vca-metadata-plugin-${PROJECT_VERSION}-${VCA_ARCHITECTURE})
set(CPACK_ARCHIVE_TOOLS_FILE_NAME vca-tools-${PROJECT_VERSION}-${VCA_ARCHITECTURE})
if(VCA_BUILD_TOOLS)
  set(CPACK_COMPONENTS_ALL tools)
  # The tools unpack into a directory of their own, named after the archive.
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_ARCHIVE_TOOLS_FILE_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_COMPONENTS_ALL plugin)
  # The plugin archive unpacks straight into the server's directory.
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_ARCHIVE_PLUGIN_FILE_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
include(CPack)
