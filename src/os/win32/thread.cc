// Threads: _beginthreadex and the thread handle. Each thread holds a reference to the module
// whose code it runs and leaves through FreeLibraryAndExitThread, so the module is not
// unloaded while one of its threads is still inside it. The module's exit list has no thread
// to wait for then, and could not wait for one anyway: a thread's exit takes the loader lock
// that the exit list runs under.
#include <process.h>
#include <windows.h>

#include "os/system_env.h"

namespace os {
namespace {

struct ThreadStart {
  ThreadProc proc;
  void* arg;
  HMODULE module;
};

unsigned __stdcall RunHoldingModule(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  ::FreeLibraryAndExitThread(start.module, start.proc(start.arg));
}

}  // namespace

Handle SystemEnv::StartThread(ThreadProc proc, void* arg) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&RunHoldingModule), &module))
    return nullptr;
  auto* start = new ThreadStart{proc, arg, module};
  const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, &RunHoldingModule, start, 0, nullptr);
  if (!thread) {
    const DWORD error = ::GetLastError();
    delete start;
    ::FreeLibrary(module);
    ::SetLastError(error);
  }
  return reinterpret_cast<Handle>(thread);
}

std::uint32_t SystemEnv::WaitThread(Handle thread, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(thread, timeoutMs);
}

void SystemEnv::CloseThread(Handle thread) {
  if (thread) ::CloseHandle(thread);
}

}  // namespace os
