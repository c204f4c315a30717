// The `host` table that snaphost gives scripts: the few helpers stock Lua lacks.
//
// Thread safety: script thread only.
#pragma once

#include "VNLuaRuntime.h"

namespace snaphost {

// Sets the global `host`. Runs inside a protected call: it may raise.
void OpenHostLibrary(lua_State* L);

}  // namespace snaphost
