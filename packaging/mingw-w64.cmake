# Cross-compiling for Windows on Debian with MinGW-w64 (posix thread model, for
# std::thread) and the OpenSSL and Qt that scripts/setup-windows.sh builds.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=packaging/mingw-w64.cmake
#         -DORVEK_WINDOWS_TOOLCHAIN=<folder printed by setup-windows.sh>
#         [-DORVEK_WINDOWS_ARCH=x86_64|i686]
#
# Without ORVEK_WINDOWS_TOOLCHAIN only the compilers are set, which is enough
# for a project that needs neither Qt nor OpenSSL.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEK_WINDOWS_ARCH ORVEK_WINDOWS_TOOLCHAIN)
if(NOT ORVEK_WINDOWS_ARCH)
    set(ORVEK_WINDOWS_ARCH x86_64)
endif()
set(triplet ${ORVEK_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ORVEK_WINDOWS_ARCH})
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
if(ORVEK_WINDOWS_TOOLCHAIN)
    list(APPEND CMAKE_FIND_ROOT_PATH ${ORVEK_WINDOWS_TOOLCHAIN}/qt ${ORVEK_WINDOWS_TOOLCHAIN}/openssl)
    set(OPENSSL_ROOT_DIR ${ORVEK_WINDOWS_TOOLCHAIN}/openssl)
    set(ORVEK_MINGW_RUNTIME_DIR ${ORVEK_WINDOWS_TOOLCHAIN}/mingw-runtime)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and generated tools run under Wine.
find_program(ORVEK_WINE NAMES wine wine64)
if(ORVEK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEK_WINE})
endif()

# Two builds of one commit give the same files: no link time in the PE headers,
# no source or build folder in what the compiler writes. Options rather than
# *_FLAGS_INIT, which a build folder configured before would not get.
add_link_options(-Wl,--no-insert-timestamp)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
