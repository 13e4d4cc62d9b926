# vca-host run as a process against the simulated camera program.
if(TARGET vca-host AND TARGET vca-camera-sim)
  vca_test(host_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp ${CMAKE_CURRENT_LIST_DIR}/host_process.cpp
    LIBS Qt5::Core
    LABELS e2e
    TIMEOUT 120)
  add_dependencies(host_test vca-host vca-camera-sim vca_metadata_plugin)
endif()

# vca-host --check and the plugin's start against each fault of the simulated camera: every
# case waits up to a heartbeat interval, so each runs as a test of its own, in parallel.
if(TARGET vca-host)
  vca_test(check_verdict_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_verdict_test.cpp ${CMAKE_CURRENT_LIST_DIR}/host_process.cpp
    LIBS vca_manager_test_fixture Qt5::Core
    LABELS e2e slow
    TIMEOUT 200)
  add_dependencies(check_verdict_test vca-host vca_metadata_plugin vca_metadata_plugin_dev)
  target_compile_options(check_verdict_test PRIVATE ${VCA_MANAGER_REGEX_WORKAROUND})
endif()
