# Lua 5.1: Debian's shared liblua5.1 on Linux, so one Lua lives in the process; on Windows the
# stand-in runtime DLL is built from the sources of Debian's lua5.1 source package.
if(WIN32)
  set(LUA_SOURCE_DIR ${CMAKE_SOURCE_DIR}/third_party/lua5.1/src)
  if(NOT EXISTS ${LUA_SOURCE_DIR}/lapi.c)
    message(FATAL_ERROR "Lua 5.1 sources missing in ${LUA_SOURCE_DIR}: run scripts/setup.sh")
  endif()
  set(LUA_INCLUDE_DIRS ${LUA_SOURCE_DIR})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.1)
endif()
