#include "trace/import_binding_win32.h"

#include <cstdint>

namespace tracetest {
namespace {

const IMAGE_NT_HEADERS* Headers(HMODULE module) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

// The import address table is the loader's to write: writable only while it is filled.
void Store(ULONG_PTR* slot, ULONG_PTR value) {
  DWORD old = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
  *slot = value;
  VirtualProtect(slot, sizeof *slot, old, &old);
}

}  // namespace

BoundModule LoadWithReplacedImports(const std::wstring& path, const char* from,
                                    const std::map<std::string, void*>& replacements) {
  BoundModule bound;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!module) return bound;
  auto* base = reinterpret_cast<std::uint8_t*>(module);
  const IMAGE_DATA_DIRECTORY& dir =
      Headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       dir.Size != 0 && desc->Name != 0; ++desc) {
    const char* dll = reinterpret_cast<const char*>(base + desc->Name);
    HMODULE target = LoadLibraryA(dll);
    if (!target) return BoundModule{};
    const bool replaceable = lstrcmpiA(dll, from) == 0;
    const DWORD lookup = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + lookup);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      FARPROC function = nullptr;
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
        function = GetProcAddress(target, MAKEINTRESOURCEA(IMAGE_ORDINAL(names->u1.Ordinal)));
      } else {
        const auto* byName =
            reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        const char* name = reinterpret_cast<const char*>(byName->Name);
        const auto replacement = replaceable ? replacements.find(name) : replacements.end();
        if (replacement != replacements.end()) {
          function = reinterpret_cast<FARPROC>(replacement->second);
          bound.replaced.insert(name);
        } else {
          function = GetProcAddress(target, name);
        }
      }
      if (!function) return BoundModule{};
      Store(&slots->u1.Function, reinterpret_cast<ULONG_PTR>(function));
    }
  }
  bound.module = module;
  return bound;
}

bool CallEntryPoint(HMODULE module, DWORD reason) {
  using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
  const DWORD rva = Headers(module)->OptionalHeader.AddressOfEntryPoint;
  const auto entry = reinterpret_cast<Entry>(reinterpret_cast<std::uint8_t*>(module) + rva);
  return entry(module, reason, nullptr) != FALSE;
}

}  // namespace tracetest
