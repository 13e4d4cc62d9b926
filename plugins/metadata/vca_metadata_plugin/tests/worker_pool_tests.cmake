# The worker threads on which the managers configure their cameras again.
vca_test(worker_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_pool_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/vek/mediaserver_plugins/metadata/vca/worker_pool.cpp
  LIBS vek_utils)
target_include_directories(worker_pool_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/tests/support/include)
