include(${CMAKE_CURRENT_LIST_DIR}/aio_tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/http_tests.cmake)
