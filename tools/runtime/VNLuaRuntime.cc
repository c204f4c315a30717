// The stand-in host runtime: one script environment per process and the global objects that
// modules register in it. Lua errors inside are longjmps, so no function here keeps a C++
// object with a destructor alive across a Lua call.
//
// Thread safety: script thread only.
#include <stdlib.h>
#include <string.h>

#include "VNLuaRuntimeLauncher.h"

namespace {

struct Env {
  lua_State* state;
};

// What VNLRT_GetRuntime hands out; modules never look inside.
struct Runtime {
  int version;
};

Runtime g_runtime = {1};
Env* g_current = nullptr;

// Key in a parent table's metatable under which the runtime keeps the records of objects not
// yet made, keyed by their last name part.
const char kPendingKey[] = "__vnlrt_pending";
const size_t kMaxNameBytes = 255;

// __index of a parent table: makes the object on its first read. Upvalue 1 is the pending
// table. Arguments: the parent table and the key.
int MakeObjectOnFirstRead(lua_State* L) {
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  if (!lua_isuserdata(L, -1)) return 0;
  const VNLRT_GlobalObj* record = static_cast<const VNLRT_GlobalObj*>(lua_touserdata(L, -1));
  // The userdata exists before the object it will point to, so running out of memory here
  // cannot leave the getter's object unreferenced.
  void** block = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
  *block = nullptr;
  luaL_getmetatable(L, record->className);
  lua_setmetatable(L, -2);
  if (record->getter) *block = record->getter(record->userData);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, -2);
  lua_rawset(L, 1);
  lua_pushvalue(L, 2);
  lua_pushnil(L);
  lua_rawset(L, lua_upvalueindex(1));
  return 1;
}

// Leaves the table t[name] on the stack, creating it when absent. REQUIRES: t is a table.
void SubTable(lua_State* L, int t, const char* name, size_t length) {
  lua_pushlstring(L, name, length);
  lua_rawget(L, t);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlstring(L, name, length);
    lua_pushvalue(L, -2);
    lua_rawset(L, t);
  } else if (!lua_istable(L, -1)) {
    luaL_error(L, "%s is not a table", name);
  }
}

// Leaves the pending table of the parent table at index t on the stack.
void PendingTable(lua_State* L, int t) {
  if (!lua_getmetatable(L, t)) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setmetatable(L, t);
  }
  const int meta = lua_gettop(L);
  lua_getfield(L, meta, kPendingKey);
  if (lua_istable(L, -1)) return;
  lua_pop(L, 1);
  // Someone else's metatable with an __index of its own is left alone.
  lua_getfield(L, meta, "__index");
  if (!lua_isnil(L, -1)) luaL_error(L, "parent table has an __index already");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, meta, kPendingKey);
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, MakeObjectOnFirstRead, 1);
  lua_setfield(L, meta, "__index");
}

void RegisterMethods(lua_State* L, const VNLRT_GlobalObj* record) {
  luaL_newmetatable(L, record->className);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  for (const VNLRT_Method* row = record->methods; row->name || row->function; ++row) {
    if (!row->name || !row->function) continue;
    lua_pushcfunction(L, row->function);
    lua_setfield(L, -2, row->name);
  }
  lua_pop(L, 1);
}

// Protected part of the registration. Argument 1: a light userdata pointing to the record.
int Register(lua_State* L) {
  const VNLRT_GlobalObj* record = static_cast<const VNLRT_GlobalObj*>(lua_touserdata(L, 1));
  const char* name = record->objectName;
  const char* leaf = strrchr(name, '.');
  if (!leaf || leaf == name || leaf[1] == '\0') luaL_error(L, "bad object name");
  ++leaf;

  RegisterMethods(L, record);

  // Walk the parent path from the globals, one part at a time.
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  for (const char* part = name; part < leaf;) {
    const char* dot = strchr(part, '.');
    if (dot == part) luaL_error(L, "bad object name");
    SubTable(L, lua_gettop(L), part, static_cast<size_t>(dot - part));
    lua_remove(L, -2);
    part = dot + 1;
  }
  const int parent = lua_gettop(L);
  PendingTable(L, parent);
  VNLRT_GlobalObj* copy = static_cast<VNLRT_GlobalObj*>(lua_newuserdata(L, sizeof(*copy)));
  *copy = *record;
  lua_setfield(L, -2, leaf);
  // A second registration under the same name makes the object anew on the next read.
  lua_pushstring(L, leaf);
  lua_pushnil(L);
  lua_rawset(L, parent);
  return 0;
}

bool Usable(const VNLRT_GlobalObj& record) {
  return record.objectName && record.className && record.methods &&
         strlen(record.objectName) <= kMaxNameBytes && strlen(record.className) <= kMaxNameBytes;
}

}  // namespace

extern "C" {

VNLRT_API void* VNLRT_CALL VNLRT_GetEnv(void* /*reserved*/) { return g_current; }

VNLRT_API int VNLRT_CALL VNLRT_RegisterGlobalObj(void* env, VNLRT_GlobalObj record) {
  if (!env || !Usable(record)) return 0;
  lua_State* L = static_cast<Env*>(env)->state;
  const int top = lua_gettop(L);
  const int status = lua_cpcall(L, Register, &record);
  lua_settop(L, top);
  return status == 0 ? 1 : 0;
}

VNLRT_API void* VNLRT_CALL VNLRT_GetRuntime(void* env, void* /*reserved*/) {
  return env ? &g_runtime : nullptr;
}

VNLRT_API void* VNLRT_CALL VNLRT_CreateEnv(void) {
  if (g_current) return nullptr;
  Env* env = static_cast<Env*>(malloc(sizeof(Env)));
  if (!env) return nullptr;
  env->state = luaL_newstate();
  if (!env->state) {
    free(env);
    return nullptr;
  }
  luaL_openlibs(env->state);
  g_current = env;
  return env;
}

VNLRT_API lua_State* VNLRT_CALL VNLRT_GetState(void* env) {
  return env ? static_cast<Env*>(env)->state : nullptr;
}

VNLRT_API void VNLRT_CALL VNLRT_DestroyEnv(void* env) {
  if (!env) return;
  Env* e = static_cast<Env*>(env);
  lua_close(e->state);
  if (g_current == e) g_current = nullptr;
  free(e);
}

}  // extern "C"
