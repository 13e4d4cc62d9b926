# The HTTP client's tests run against servers on loopback; the ordinary ones use cpp-httplib,
# whose Debian package is a compiled library that the test program alone links.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VCA_CPP_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
if(VCA_CPP_HTTPLIB_FOUND)
  vca_test(http_client_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
    LIBS vek_network PkgConfig::VCA_CPP_HTTPLIB)
else()
  message(WARNING "cpp-httplib not found (libcpp-httplib-dev): http_client_test is not built")
endif()
