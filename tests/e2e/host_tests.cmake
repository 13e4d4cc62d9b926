# vca-host run as a process against the simulated camera program.
if(TARGET vca-host AND TARGET vca-camera-sim)
  vca_test(host_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp ${CMAKE_CURRENT_LIST_DIR}/host_process.cpp
    LIBS Qt5::Core
    LABELS e2e
    TIMEOUT 120)
  add_dependencies(host_test vca-host vca-camera-sim vca_metadata_plugin)
endif()
