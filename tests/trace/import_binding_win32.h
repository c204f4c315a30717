// Loads a DLL the way the system loader does, except that the test binds its imports: named
// imports of one DLL can be bound to functions of the test instead of the system's, before
// any of the DLL's own code (its static initialisation included) has run.
//
// Thread safety: call from one thread; the module is the caller's to start and stop.
#pragma once

#include <windows.h>

#include <map>
#include <set>
#include <string>

namespace tracetest {

struct BoundModule {
  HMODULE module = nullptr;
  // The names of `from` that the DLL imports and that were bound to replacements.
  std::set<std::string> replaced;
};

// Maps path without resolving its imports, then binds every import: a function named in
// replacements and imported from the DLL `from` (compared without case) to its replacement,
// everything else to what the system exports. The DLL's entry point has not run; null module
// when the image cannot be mapped or an import cannot be found.
BoundModule LoadWithReplacedImports(const std::wstring& path, const char* from,
                                    const std::map<std::string, void*>& replacements);

// Calls the module's entry point as the loader would (DLL_PROCESS_ATTACH, DLL_PROCESS_DETACH
// with a null reserved argument: an unload); its answer.
bool CallEntryPoint(HMODULE module, DWORD reason);

}  // namespace tracetest
