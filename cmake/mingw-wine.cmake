# Cross-compiles for 64-bit Windows with mingw-w64 and runs what it builds under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

find_program(OAKHOLLOW_CROSS_CXX ${CMAKE_CXX_COMPILER})
if(NOT OAKHOLLOW_CROSS_CXX)
    message(FATAL_ERROR "The cross compiler ${CMAKE_CXX_COMPILER} is missing: "
                        "install the Debian package g++-mingw-w64-x86-64-posix (or run 'make test', which does).")
endif()

set(OAKHOLLOW_WINE /usr/lib/wine/wine64)
if(NOT EXISTS ${OAKHOLLOW_WINE})
    message(FATAL_ERROR "Wine is missing (${OAKHOLLOW_WINE}): install the Debian package wine64 "
                        "(or run 'make test', which does).")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
