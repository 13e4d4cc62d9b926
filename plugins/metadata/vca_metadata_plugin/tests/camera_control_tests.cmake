vca_test(cgi_answers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgi_answers_test.cpp
  LIBS vca_camera_control)

vca_test(camera_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_controller_test.cpp
  LIBS vca_camera_control vca_camera_sim)
# The network library's loopback port helper for tests.
target_include_directories(camera_controller_test PRIVATE ${PROJECT_SOURCE_DIR}/platform/network/tests)

vca_test(camera_setup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_setup_test.cpp
  LIBS vca_camera_control vca_camera_sim)
