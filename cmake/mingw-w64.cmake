# Windows through mingw-w64 with the posix thread model (std::thread, std::mutex), for the
# architecture the including tool-chain file names in QUORVANE_WINDOWS_ARCH (i686 or x86_64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVANE_WINDOWS_ARCH})
set(triple ${QUORVANE_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# FFmpeg, dav1d and libjpeg-turbo for Snapshot.exe, static, in the per-user cache that
# scripts/windows-deps.sh builds for this architecture (scripts/setup.sh runs it). Found once;
# the environment carries it into CMake's own test projects.
set(prefix_variable QUORVANE_DEPS_${QUORVANE_WINDOWS_ARCH})
if(NOT DEFINED ENV{${prefix_variable}})
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps.sh
                          ${QUORVANE_WINDOWS_ARCH} --prefix
                  OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "The ${QUORVANE_WINDOWS_ARCH} Windows decoding libraries are not "
                        "built: run scripts/setup.sh")
  endif()
  set(ENV{${prefix_variable}} ${prefix})
endif()
set(deps $ENV{${prefix_variable}})
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${deps})
# pkg-config sees the cache's libraries only, never the build machine's, and with everything
# a static link needs.
set(ENV{PKG_CONFIG_LIBDIR} ${deps}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
