if(VCA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(VCA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VCA_SANITIZE STREQUAL "fuzzer")
  # libFuzzer's coverage in every object; only the fuzz programs link libFuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VCA_SANITIZE=fuzzer needs clang (cmake --preset fuzz)")
  endif()
  # Warning groups that only g++ knows (-Wtsan) are named in pragmas of our sources.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT VCA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VCA_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()
