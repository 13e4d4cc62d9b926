include(${CMAKE_CURRENT_LIST_DIR}/aio_tests.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/http_tests.cmake OPTIONAL)
