# 32-bit x86 build on a Debian amd64 machine: the native g++ in -m32 mode (g++-multilib) with
# the i386 multiarch packages (scripts/install-i386-packages.sh installs both).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# Say what is missing up front, rather than as a failing compiler check or a native library.
file(GLOB _vcaMultilibStdcxx /usr/lib/gcc/x86_64-linux-gnu/*/32/libstdc++.so)
if(NOT _vcaMultilibStdcxx OR NOT EXISTS /usr/lib/i386-linux-gnu/cmake/Qt5Core/Qt5CoreConfig.cmake)
    message(FATAL_ERROR "The 32-bit x86 packages are missing: run scripts/install-i386-packages.sh")
endif()

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries and package configurations come from the i386 multiarch directories only; programs
# (moc, rcc, pkg-config) are the native ones, which serve both builds.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# FindCURL asks pkg-config first; without this it would find the native libcurl.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The i386 test programs run natively on an amd64 kernel, so no CMAKE_CROSSCOMPILING_EMULATOR:
# gtest_discover_tests and ctest start them directly.
