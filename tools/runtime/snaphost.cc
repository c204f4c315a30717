// snaphost [--module FILE] SCRIPT.lua [ARGS...]
//
// Creates the script environment, loads the module (by default the one beside this
// executable), calls its HalcyraModule_Init and runs the script with the global `arg`
// (arg[0] the script, arg[1..] the ARGS; they are also the chunk's `...`). Exit codes are
// those of ExitCode below.
#include <stdio.h>

#include <string>
#include <vector>

#include "VNLuaRuntimeLauncher.h"
#include "host_lib.h"
#include "platform.h"

namespace snaphost {
namespace {

enum ExitCode {
  kOk = 0,
  kScriptError = 1,    // the script raised an error; message and traceback on stderr
  kUsage = 2,          // bad command line
  kNoModule = 3,       // the module file could not be loaded
  kNoExport = 4,       // the module has no HalcyraModule_Init
  kNoScript = 5,       // the script file could not be read
  kScriptSyntax = 6,   // the script does not parse
  kNoEnvironment = 7,  // the Lua state could not be created
};

const char kUsageText[] =
    "usage: snaphost [--module FILE] SCRIPT.lua [ARGS...]\n"
    "  Loads the module (default: %s beside snaphost), calls HalcyraModule_Init and runs\n"
    "  SCRIPT.lua with arg[0] = SCRIPT.lua and arg[1..] = ARGS.\n"
    "exit codes: 0 script ended, 1 script error, 2 usage, 3 module not loadable,\n"
    "  4 module without HalcyraModule_Init, 5 script unreadable, 6 script does not parse,\n"
    "  7 no Lua state\n";

struct Options {
  std::string module;
  std::string script;
  std::vector<std::string> scriptArgs;
};

// 0 and the options, or an exit code.
int ParseOptions(const std::vector<std::string>& args, Options* options) {
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      printf(kUsageText, kDefaultModuleName);
      return -1;
    }
    if (a == "--module") {
      if (i + 1 >= args.size()) return kUsage;
      options->module = args[++i];
    } else if (a.compare(0, 9, "--module=") == 0) {
      options->module = a.substr(9);
    } else if (a == "--") {
      ++i;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      return kUsage;
    } else {
      break;
    }
  }
  if (i >= args.size()) return kUsage;
  options->script = args[i];
  options->scriptArgs.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  if (options->module.empty()) options->module = JoinPath(ExecutableDir(), kDefaultModuleName);
  return 0;
}

// Message handler of the script's call: the error text followed by the traceback.
int Traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_isstring(L, -1)) return 1;
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    lua_replace(L, 1);
  }
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback");
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

int OpenHost(lua_State* L) {
  OpenHostLibrary(L);
  return 0;
}

// Loads the script as a chunk named after its file; a first line starting with '#' is
// skipped as lua.c does, keeping line numbers.
int LoadScript(lua_State* L, const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path.c_str(), &text)) {
    fprintf(stderr, "snaphost: cannot read script %s\n", path.c_str());
    return kNoScript;
  }
  if (!text.empty() && text[0] == '#') {
    for (size_t i = 0; i < text.size() && text[i] != '\n'; ++i) text[i] = ' ';
  }
  const std::string chunkName = "@" + path;
  const int status = luaL_loadbuffer(L, text.data(), text.size(), chunkName.c_str());
  if (status != 0) {
    const char* message = lua_tostring(L, -1);
    fprintf(stderr, "snaphost: script does not parse: %s\n", message ? message : "?");
    return status == LUA_ERRSYNTAX ? kScriptSyntax : kNoEnvironment;
  }
  return kOk;
}

// The chunk is on the stack; runs it with arg and ... set.
int RunScript(lua_State* L, const Options& options) {
  lua_createtable(L, static_cast<int>(options.scriptArgs.size()), 1);
  lua_pushstring(L, options.script.c_str());
  lua_rawseti(L, -2, 0);
  for (size_t i = 0; i < options.scriptArgs.size(); ++i) {
    lua_pushstring(L, options.scriptArgs[i].c_str());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  lua_setglobal(L, "arg");

  const int chunk = lua_gettop(L);
  lua_pushcfunction(L, Traceback);
  lua_insert(L, chunk);
  for (const std::string& a : options.scriptArgs) lua_pushstring(L, a.c_str());
  const int status = lua_pcall(L, static_cast<int>(options.scriptArgs.size()), 0, chunk);
  if (status != 0) {
    const char* message = lua_tostring(L, -1);
    fprintf(stderr, "snaphost: %s\n", message ? message : "(no error message)");
    return kScriptError;
  }
  return kOk;
}

int Main(int argc, char** argv) {
  // Script output and the module's console lines come out in the order they were made.
  setvbuf(stdout, nullptr, _IONBF, 0);
  Options options;
  const int parsed = ParseOptions(Arguments(argc, argv), &options);
  if (parsed < 0) return kOk;
  if (parsed != 0) {
    fprintf(stderr, kUsageText, kDefaultModuleName);
    return parsed;
  }

  void* env = VNLRT_CreateEnv();
  if (!env) {
    fprintf(stderr, "snaphost: cannot create the Lua state\n");
    return kNoEnvironment;
  }
  lua_State* L = VNLRT_GetState(env);
  if (lua_cpcall(L, OpenHost, nullptr) != 0) {
    fprintf(stderr, "snaphost: cannot set up the host table\n");
    return kNoEnvironment;
  }

  std::string error;
  void* module = LoadModule(options.module, &error);
  if (!module) {
    fprintf(stderr, "snaphost: cannot load module %s: %s\n", options.module.c_str(), error.c_str());
    return kNoModule;
  }
  VNLRT_ModuleInit init =
      reinterpret_cast<VNLRT_ModuleInit>(FindSymbol(module, "HalcyraModule_Init"));
  if (!init) {
    fprintf(stderr, "snaphost: module %s has no export HalcyraModule_Init\n",
            options.module.c_str());
    return kNoExport;
  }
  init(nullptr);

  int code = LoadScript(L, options.script);
  if (code == kOk) code = RunScript(L, options);

  VNLRT_ModuleUninit uninit =
      reinterpret_cast<VNLRT_ModuleUninit>(FindSymbol(module, "HalcyraModule_Uninit"));
  if (uninit) uninit();
  VNLRT_DestroyEnv(env);
  // The module stays loaded until the process ends; its exit list runs then.
  fflush(stdout);
  return code;
}

}  // namespace
}  // namespace snaphost

int main(int argc, char** argv) { return snaphost::Main(argc, argv); }
