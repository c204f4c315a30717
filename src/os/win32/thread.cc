// Threads: _beginthreadex and the thread handle.
#include <process.h>
#include <windows.h>

#include "os/win32/win32_env.h"

namespace os {

Handle Win32Env::StartThread(ThreadProc proc, void* arg) {
  return reinterpret_cast<Handle>(::_beginthreadex(nullptr, 0, proc, arg, 0, nullptr));
}

std::uint32_t Win32Env::WaitThread(Handle thread, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(thread, timeoutMs);
}

void Win32Env::CloseThread(Handle thread) {
  if (thread) ::CloseHandle(thread);
}

}  // namespace os
