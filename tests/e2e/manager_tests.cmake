# The camera manager through the built plugin, against the simulated camera.

add_library(vca_manager_test_fixture STATIC manager_fixture.cpp)
target_link_libraries(vca_manager_test_fixture
  PUBLIC vca_host_support vca_camera_sim GTest::gtest
  PRIVATE vca_warnings)
target_include_directories(vca_manager_test_fixture PUBLIC ${PROJECT_SOURCE_DIR}/tests/support/include)
# g++ 12 with the sanitizers reports std::regex's own std::function members as maybe
# uninitialized; the fixture and the framing test match log lines with std::regex.
set(VCA_MANAGER_REGEX_WORKAROUND -Wno-maybe-uninitialized)
target_compile_options(vca_manager_test_fixture PRIVATE ${VCA_MANAGER_REGEX_WORKAROUND})

foreach(test manager_lifecycle_test manager_events_test manager_framing_test manager_threads_test
    manager_camera_http_test)
  vca_test(${test} SOURCES ${test}.cpp LIBS vca_manager_test_fixture)
  add_dependencies(${test} vca_metadata_plugin_dev)
  target_compile_options(${test} PRIVATE ${VCA_MANAGER_REGEX_WORKAROUND})
endforeach()

# The reconnection tests wait for the real 30-second delay: each case runs in parallel.
vca_test(manager_reconnect_test SOURCES manager_reconnect_test.cpp LIBS vca_manager_test_fixture
  LABELS slow TIMEOUT 150)
add_dependencies(manager_reconnect_test vca_metadata_plugin_dev)

# A camera that comes back with its settings reset: each case waits a delay, a receive
# time-out and another delay for real.
vca_test(manager_recovery_test SOURCES manager_recovery_test.cpp LIBS vca_manager_test_fixture
  LABELS slow TIMEOUT 300)
add_dependencies(manager_recovery_test vca_metadata_plugin_dev)
target_compile_options(manager_recovery_test PRIVATE ${VCA_MANAGER_REGEX_WORKAROUND})

# A dripping web server holds the start for the exchange's real 30-second bound.
vca_test(manager_exchange_bound_test SOURCES manager_exchange_bound_test.cpp LIBS vca_manager_test_fixture
  LABELS slow TIMEOUT 150)
add_dependencies(manager_exchange_bound_test vca_metadata_plugin_dev)
target_compile_options(manager_exchange_bound_test PRIVATE ${VCA_MANAGER_REGEX_WORKAROUND})
