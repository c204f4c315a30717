// Placeholder until the named mapping and event land.
#include "os/win32/win32_env.h"

namespace os {

Handle Win32Env::CreateSharedMemory(const char16_t*, std::uint32_t) { return nullptr; }
Handle Win32Env::OpenSharedMemory(const char16_t*, std::uint32_t) { return nullptr; }
void* Win32Env::MapView(Handle, std::uint32_t) { return nullptr; }
void Win32Env::UnmapView(void*, std::uint32_t) {}
void Win32Env::CloseSharedMemory(Handle) {}
Handle Win32Env::CreateNamedEvent(const char16_t*) { return nullptr; }
Handle Win32Env::OpenNamedEvent(const char16_t*) { return nullptr; }
std::uint32_t Win32Env::WaitEvent(Handle, std::uint32_t) { return kWaitFailed; }
void Win32Env::SetEvent(Handle) {}
void Win32Env::CloseEvent(Handle) {}

}  // namespace os
