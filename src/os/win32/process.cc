// Processes: thin pass-through to the Win32 calls.
#include <windows.h>

#include "os/win32/win32_env.h"

namespace os {

Handle Win32Env::CreateProcess(const char* path, std::uint32_t* processId) {
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info;
  ZeroMemory(&info, sizeof(info));
  if (!::CreateProcessA(path, nullptr, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
    return nullptr;  // the last-error code is the system's
  }
  ::CloseHandle(info.hThread);
  if (processId) *processId = info.dwProcessId;
  return info.hProcess;
}

std::uint32_t Win32Env::WaitProcess(Handle process, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(process, timeoutMs);
}

bool Win32Env::GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  DWORD code = 0;
  if (!exitCode || !::GetExitCodeProcess(process, &code)) return false;
  *exitCode = code;
  return true;
}

std::uint32_t Win32Env::GetProcessId(Handle process) { return ::GetProcessId(process); }

void Win32Env::TerminateProcess(Handle process, std::uint32_t exitCode) {
  ::TerminateProcess(process, exitCode);
}

void Win32Env::CloseProcess(Handle process) {
  if (process) ::CloseHandle(process);
}

}  // namespace os
