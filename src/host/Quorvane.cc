// Lua raises its argument errors with longjmp, which runs no destructors: each method reads
// and checks all of its arguments in a frame that holds only plain values, then hands them to
// a separate function that may build C++ objects and call the task manager.
#include <cstdio>
#include <cstring>

#include "LuaInterFace.h"
#include "task/MainEntry.h"
#include "trace/EtwLogger.h"

namespace host {
namespace {

constexpr char16_t kFile[] = u".\\Quorvane";
constexpr int kTimeTextBytes = 32;

const VNLRT_Method kMethods[] = {
    {"GetSnapShot", &LuaInterFace::GetSnapShot, 0},
    {"Stop", &LuaInterFace::Stop, 0},
    {"GetSnapTime", &LuaInterFace::GetSnapTime, 0},
    {nullptr, nullptr, 0},
};

// The task manager that the object at position 1 holds; null for an invalid object. Raises
// the argument error when position 1 is not an object of the class.
task::MainEntry* CheckObject(lua_State* L) {
  void* block = luaL_checkudata(L, 1, kClassName);
  // A block too small for the pointer (one a script made itself) counts as no block.
  if (!block || lua_objlen(L, 1) < sizeof(void*)) return nullptr;
  void* object = nullptr;
  std::memcpy(&object, block, sizeof(object));
  // A script can give any userdata the class's metatable: only the one object the getter gave
  // is ours, and any other pointer is compared, never followed.
  task::MainEntry* entry = object ? task::MainEntry::GetInstance() : nullptr;
  return object == entry ? entry : nullptr;
}

// The arguments of GetSnapShot once read: plain values only.
struct SnapshotArgs {
  const char* url;
  const char* gcid;
  const char* path;
  std::size_t urlLength, gcidLength, pathLength;  // NULs inside included
  double timePoints[task::kMaxTimePoints];
  int count;
};

// Called only after every check has passed.
int RequestSnapshot(lua_State* L, const SnapshotArgs& args) {
  const task::SnapShotResult result = task::MainEntry::GetInstance()->GetSnapShot(
      {args.url, args.urlLength}, {args.gcid, args.gcidLength}, {args.path, args.pathLength},
      args.timePoints, args.count);
  lua_pushinteger(L, result);
  return 1;
}

void StopAll() {
  trace::EtwLogger::Instance().Log(kFile, u"LuaInterFace::Stop", trace::TRACE_LEVEL_INFORMATION,
                                   104, u"[Quorvane] Stop lua调用 全部关闭");
  task::MainEntry::GetInstance()->Stop();
}

}  // namespace

VNLRT_GlobalObj RegistrationRecord() {
  VNLRT_GlobalObj record;
  record.getter = &LuaInterFace::GetGlobalObj;
  record.userData = nullptr;
  record.objectName = kObjectName;
  record.className = kClassName;
  record.methods = kMethods;
  record.reserved = nullptr;
  return record;
}

}  // namespace host

void* VNLRT_CALL LuaInterFace::GetGlobalObj(void* /*unused*/) {
  return task::MainEntry::GetInstance();
}

int LuaInterFace::GetSnapShot(lua_State* L) {
  if (!host::CheckObject(L)) {
    lua_pushinteger(L, -1);
    return 1;
  }
  host::SnapshotArgs args;
  args.url = luaL_checklstring(L, 2, &args.urlLength);
  args.gcid = luaL_checklstring(L, 3, &args.gcidLength);
  args.path = luaL_checklstring(L, 4, &args.pathLength);
  luaL_checkinteger(L, 5);
  // Raw access is defined for tables only; anything else but nil is refused here.
  if (!lua_isnoneornil(L, 6)) luaL_checktype(L, 6, LUA_TTABLE);
  int length = static_cast<int>(lua_objlen(L, 6));
  const int top = lua_gettop(L);
  for (double& point : args.timePoints) point = 0.0;
  if (length > task::kMaxTimePoints) length = task::kMaxTimePoints;
  for (int i = 1; i <= length; ++i) {
    lua_rawgeti(L, 6, i);
    args.timePoints[i - 1] = lua_tonumber(L, -1);
    lua_settop(L, top);
  }
  args.count = length;
  return host::RequestSnapshot(L, args);
}

int LuaInterFace::Stop(lua_State* /*L*/) {
  host::StopAll();
  return 0;
}

int LuaInterFace::GetSnapTime(lua_State* L) {
  task::MainEntry* entry = host::CheckObject(L);
  if (!entry) return 0;
  const double ratio = luaL_checknumber(L, 2);
  const int ms = entry->CalcSnapTime(ratio);
  const int s = ms / 1000;
  char text[host::kTimeTextBytes];
  std::memset(text, 0, sizeof(text));
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  lua_pushstring(L, text);
  return 1;
}

extern "C" {

int VNLRT_CALL HalcyraModule_Init(void* /*reserved*/) {
  void* env = VNLRT_GetEnv(nullptr);
  if (env) VNLRT_RegisterGlobalObj(env, host::RegistrationRecord());
  VNLRT_GetRuntime(env, nullptr);
  return 0;
}

void VNLRT_CALL HalcyraModule_Uninit(void) {}

}  // extern "C"
