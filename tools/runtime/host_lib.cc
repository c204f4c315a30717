// Each function reads its Lua arguments first and only then calls into the platform, so no
// C++ object is alive in a frame when a check raises.
#include "host_lib.h"

#include <string.h>

#include <string>

#include "platform.h"

namespace snaphost {
namespace {

// Upper bound of one sleep: 2^31 ms, about 24 days.
const double kMaxSleepMs = 2147483648.0;
// Largest block host.newuserdata makes.
const lua_Integer kMaxUserdataBytes = 1 << 20;

int Sleep(lua_State* L) {
  double ms = luaL_checknumber(L, 1);
  if (!(ms > 0)) return 0;
  if (ms > kMaxSleepMs) ms = kMaxSleepMs;
  SleepMs(ms);
  return 0;
}

int Exists(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  lua_pushboolean(L, PathExists(path));
  return 1;
}

int Mkdir(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  lua_pushboolean(L, MakeDirectory(path));
  return 1;
}

int Cwd(lua_State* L) {
  // Static, so that nothing needs destroying if the push raises.
  static std::string dir;
  dir = CurrentDirectory();
  lua_pushlstring(L, dir.data(), dir.size());
  return 1;
}

int Clock(lua_State* L) {
  lua_pushnumber(L, MonotonicMs());
  return 1;
}

int Pid(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(ProcessId()));
  return 1;
}

int Threads(lua_State* L) {
  lua_pushinteger(L, ThreadCount());
  return 1;
}

// A zero-filled userdata without a metatable: lets tests build objects by hand.
int NewUserdata(lua_State* L) {
  const lua_Integer size = luaL_checkinteger(L, 1);
  luaL_argcheck(L, size >= 0 && size <= kMaxUserdataBytes, 1, "size out of range");
  void* block = lua_newuserdata(L, static_cast<size_t>(size));
  memset(block, 0, static_cast<size_t>(size));
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"sleep", Sleep},   {"exists", Exists},   {"mkdir", Mkdir}, {"clock", Clock},
    {"cwd", Cwd},       {"threads", Threads}, {"pid", Pid},     {"newuserdata", NewUserdata},
    {nullptr, nullptr},
};

}  // namespace

void OpenHostLibrary(lua_State* L) {
  luaL_register(L, "host", kFunctions);
  lua_pushstring(L, kPlatformName);
  lua_setfield(L, -2, "platform");
  lua_pushstring(L, kPlatformName[0] == 'w' ? "\\" : "/");
  lua_setfield(L, -2, "sep");
  lua_pop(L, 1);
}

}  // namespace snaphost
