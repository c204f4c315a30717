// Threads: _beginthreadex and the thread handle.
#include <process.h>
#include <windows.h>

#include "os/system_env.h"

namespace os {

Handle SystemEnv::StartThread(ThreadProc proc, void* arg) {
  return reinterpret_cast<Handle>(::_beginthreadex(nullptr, 0, proc, arg, 0, nullptr));
}

std::uint32_t SystemEnv::WaitThread(Handle thread, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(thread, timeoutMs);
}

void SystemEnv::CloseThread(Handle thread) {
  if (thread) ::CloseHandle(thread);
}

}  // namespace os
