/* What the stand-in runtime gives its launcher beyond the modules' interface (VNLuaRuntime.h):
 * the script environment's creation, its Lua state and its end. A module never calls these;
 * the real host's launcher has its own.
 *
 * Thread safety: everything here runs on the script thread.
 */
#ifndef VNLUARUNTIMELAUNCHER_H_
#define VNLUARUNTIMELAUNCHER_H_

#include "VNLuaRuntime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the script environment: a Lua state with the standard libraries. It becomes the
 * current one for VNLRT_GetEnv. Null when a current one exists or memory ran out. */
VNLRT_API void* VNLRT_CALL VNLRT_CreateEnv(void);

/* The Lua state of env. */
VNLRT_API lua_State* VNLRT_CALL VNLRT_GetState(void* env);

/* Closes the Lua state and frees env; VNLRT_GetEnv gives null afterwards. */
VNLRT_API void VNLRT_CALL VNLRT_DestroyEnv(void* env);

#ifdef __cplusplus
}
#endif

#endif /* VNLUARUNTIMELAUNCHER_H_ */
