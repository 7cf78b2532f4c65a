# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX-thread
# variant of GCC, which has std::thread and std::mutex).
#
# Every program is linked statically, so that it needs only Windows' own
# DLLs. KESTRA_WINDOWS_DEPS names the folder holding the libraries Debian has
# no Windows package of (bzip2, tinyxml2), built by scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRA_MINGW_TRIPLE})
if(DEFINED ENV{KESTRA_WINDOWS_DEPS})
  set(KESTRA_WINDOWS_DEPS $ENV{KESTRA_WINDOWS_DEPS} CACHE PATH "bzip2 and tinyxml2 built for Windows")
endif()
if(KESTRA_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KESTRA_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: zlib's import library must not win over libz.a.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs run here through Wine (scripts/test-windows starts its
# server and prefix); ctest and the build's own generators use this.
find_program(KESTRA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KESTRA_WINE)
  find_program(KESTRA_WINE NAMES wine64 wine)
endif()
if(KESTRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRA_WINE})
endif()
