// Placeholder until the named mapping and event land.
#include "os/posix/posix_env.h"

namespace os {

Handle PosixEnv::CreateSharedMemory(const char16_t*, std::uint32_t) { return nullptr; }
Handle PosixEnv::OpenSharedMemory(const char16_t*, std::uint32_t) { return nullptr; }
void* PosixEnv::MapView(Handle, std::uint32_t) { return nullptr; }
void PosixEnv::UnmapView(void*, std::uint32_t) {}
void PosixEnv::CloseSharedMemory(Handle) {}
Handle PosixEnv::CreateNamedEvent(const char16_t*) { return nullptr; }
Handle PosixEnv::OpenNamedEvent(const char16_t*) { return nullptr; }
std::uint32_t PosixEnv::WaitEvent(Handle, std::uint32_t) { return kWaitFailed; }
void PosixEnv::SetEvent(Handle) {}
void PosixEnv::CloseEvent(Handle) {}

}  // namespace os
