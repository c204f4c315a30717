# 32-bit Windows through mingw-w64 with the posix thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# FFmpeg, dav1d and libjpeg-turbo for Snapshot.exe, static, in the per-user cache that
# scripts/win32-deps.sh builds (scripts/setup.sh runs it). Found once; the environment carries
# it into CMake's own test projects.
if(NOT DEFINED ENV{QUORVANE_WIN32_PREFIX})
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/win32-deps.sh --prefix
                  OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "The Windows decoding libraries are not built: run scripts/setup.sh")
  endif()
  set(ENV{QUORVANE_WIN32_PREFIX} ${prefix})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 $ENV{QUORVANE_WIN32_PREFIX})
# pkg-config sees the cache's libraries only, never the build machine's, and with everything
# a static link needs.
set(ENV{PKG_CONFIG_LIBDIR} $ENV{QUORVANE_WIN32_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
