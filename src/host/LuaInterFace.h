// The module's face to the host: the exported entry points, the registration of the global
// script object Varnel.SnapShot.Core and its three script methods.
//
// Thread safety: everything here runs on the host's script thread, one call at a time.
#pragma once

#include "VNLuaRuntime.h"

extern "C" {
VNLRT_MODULE_EXPORT int VNLRT_CALL HalcyraModule_Init(void* reserved);
VNLRT_MODULE_EXPORT void VNLRT_CALL HalcyraModule_Uninit(void);
}

class LuaInterFace {
 public:
  // The object getter: the task manager, created on the first call.
  static void* VNLRT_CALL GetGlobalObj(void* unused);

  // Script methods, called in method form with the object at position 1.
  static int GetSnapShot(lua_State* L);
  static int Stop(lua_State* L);
  static int GetSnapTime(lua_State* L);
};

namespace host {

constexpr char kObjectName[] = "Varnel.SnapShot.Core";
constexpr char kClassName[] = "Varnel.SnapShot.Class";

// The registration record handed to the runtime, its method table included.
VNLRT_GlobalObj RegistrationRecord();

}  // namespace host
