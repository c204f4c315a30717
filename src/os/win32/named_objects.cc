// Named mapping and named auto-reset event of the session: the Win32 calls themselves.
#include <windows.h>

#include "os/system_env.h"

namespace os {
namespace {

// char16_t and wchar_t are the same 16-bit units on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

Handle SystemEnv::CreateSharedMemory(const char16_t* name, std::uint32_t size) {
  return ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, Wide(name));
}

Handle SystemEnv::OpenSharedMemory(const char16_t* name, std::uint32_t /*size*/) {
  return ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Wide(name));
}

void* SystemEnv::MapView(Handle mapping, std::uint32_t size) {
  if (!mapping) return nullptr;
  return ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
}

void SystemEnv::UnmapView(void* view, std::uint32_t /*size*/) {
  if (view) ::UnmapViewOfFile(view);
}

void SystemEnv::CloseSharedMemory(Handle mapping) {
  if (mapping) ::CloseHandle(mapping);
}

Handle SystemEnv::CreateNamedEvent(const char16_t* name) {
  return ::CreateEventW(nullptr, FALSE, TRUE, Wide(name));
}

Handle SystemEnv::OpenNamedEvent(const char16_t* name) {
  return ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, Wide(name));
}

std::uint32_t SystemEnv::WaitEvent(Handle event, std::uint32_t timeoutMs) {
  if (!event) return kWaitFailed;
  return ::WaitForSingleObject(event, timeoutMs);
}

void SystemEnv::SetEvent(Handle event) {
  if (event) ::SetEvent(event);
}

void SystemEnv::CloseEvent(Handle event) {
  if (event) ::CloseHandle(event);
}

// A named object and its name live as long as any handle: no one can take the name away.
bool SystemEnv::IsNameCurrent(Handle object) { return object != nullptr; }

}  // namespace os
