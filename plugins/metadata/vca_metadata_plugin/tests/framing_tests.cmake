# The framing in memory: the message readers and the receive pass.
vca_test(notification_message_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notification_message_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/notification_stream_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/receive_walk_test.cpp
  LIBS vca_framing)
