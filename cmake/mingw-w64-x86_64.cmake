# Cross build for 64-bit Windows with MinGW-w64's GCC, its POSIX threads flavour (std::thread
# and std::mutex need it). Programs built here run on the build machine through Wine when it is
# installed: the tests and nothing else.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELMO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELMO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMO_MINGW_PREFIX}-windres)

# Libraries and headers only from the cross environment; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PELMO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that runs on a clean Windows: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(PELMO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PELMO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELMO_WINE})
endif()
