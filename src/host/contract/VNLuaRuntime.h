/* The host runtime's interface to plug-in modules: what the host's runtime library provides
 * to every module, and all the module may use of it. The stand-in runtime in tools/runtime
 * implements it, and adds the few functions its launcher needs (VNLuaRuntimeLauncher.h).
 *
 * The runtime embeds Lua 5.1. On Windows it is VNLuaRuntime.dll and exports the Lua API
 * itself (built with LUA_BUILD_AS_DLL; includers define it too, through the CMake target); on
 * Linux it is VNLuaRuntime.so and both it and its modules use the system's shared liblua5.1,
 * so one Lua lives in the process.
 *
 * A module's part:
 *   int  HalcyraModule_Init(void* reserved);   exported undecorated, VNLRT_CALL; the launcher
 *   void HalcyraModule_Uninit(void);            passes null to Init and ignores the result.
 * From Init a module asks for the script environment with VNLRT_GetEnv(NULL) and registers
 * its global objects with VNLRT_RegisterGlobalObj.
 *
 * Global objects. A record names a dotted path such as "A.B.Obj" and a class. Registration
 * creates the tables A and A.B as needed, the class metatable under the class name
 * (luaL_newmetatable) with __index pointing to itself and one entry per method row. The
 * object itself is made on the first read of A.B.Obj by a script: the runtime then calls the
 * getter with the record's user data field, makes a full userdata whose block is one pointer
 * holding the getter's answer, gives it the class metatable and stores it in A.B, so the
 * getter runs once and registration alone creates nothing of the module's.
 *
 * Thread safety: everything here runs on the script thread.
 */
#ifndef VNLUARUNTIME_H_
#define VNLUARUNTIME_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#if defined(_WIN32)
#if defined(VNLRT_BUILDING)
#define VNLRT_API __declspec(dllexport)
#else
#define VNLRT_API __declspec(dllimport)
#endif
#define VNLRT_CALL __cdecl
/* Modules list their exports in a .def file. */
#define VNLRT_MODULE_EXPORT
#else
#define VNLRT_API __attribute__((visibility("default")))
#define VNLRT_CALL
#define VNLRT_MODULE_EXPORT __attribute__((visibility("default")))
#endif

/* The object getter: gets the record's user data field, gives the pointer the object's
 * userdata block will hold (null is allowed; the methods then see an invalid object). */
typedef void*(VNLRT_CALL* VNLRT_ObjectGetter)(void* userData);

/* One method row; a row whose three fields are all 0 ends the table. reserved is not read. */
typedef struct VNLRT_Method {
  const char* name;
  lua_CFunction function;
  intptr_t reserved;
} VNLRT_Method;

/* The registration record, passed by value: six pointer-sized fields. */
typedef struct VNLRT_GlobalObj {
  VNLRT_ObjectGetter getter;
  void* userData;
  const char* objectName; /* dotted path, at least two parts: "A.Obj" */
  const char* className;
  const VNLRT_Method* methods;
  void* reserved; /* not read */
} VNLRT_GlobalObj;

typedef int(VNLRT_CALL* VNLRT_ModuleInit)(void* reserved);
typedef void(VNLRT_CALL* VNLRT_ModuleUninit)(void);

/* The current script environment, or null when no launcher has created one. reserved is
 * ignored. */
VNLRT_API void* VNLRT_CALL VNLRT_GetEnv(void* reserved);

/* Registers one global object in env. 1 when registered; 0 when env or the record is
 * unusable (null fields, a path of one part, a path part that exists and is not a table) or
 * Lua ran out of memory. The strings and the method table must outlive env. */
VNLRT_API int VNLRT_CALL VNLRT_RegisterGlobalObj(void* env, VNLRT_GlobalObj record);

/* The runtime's own handle (one per process, never null), or null when env is null.
 * reserved is ignored. Opaque to modules. */
VNLRT_API void* VNLRT_CALL VNLRT_GetRuntime(void* env, void* reserved);

#ifdef __cplusplus
}
#endif

#endif /* VNLUARUNTIME_H_ */
