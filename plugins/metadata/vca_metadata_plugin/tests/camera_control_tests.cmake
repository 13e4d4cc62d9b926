vca_test(cgi_answers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgi_answers_test.cpp
  LIBS vca_camera_control)

vca_test(camera_controller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_controller_test.cpp
  LIBS vca_camera_control vca_camera_sim)
