// Processes: thin pass-through to the Win32 calls.
#include <windows.h>

#include "os/system_env.h"

namespace os {

Handle SystemEnv::CreateProcess(const char* path, std::uint32_t* processId) {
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

std::uint32_t SystemEnv::WaitProcess(Handle process, std::uint32_t timeoutMs) {
  return ::WaitForSingleObject(process, timeoutMs);
}

bool SystemEnv::GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  DWORD code = 0;
  if (!exitCode || !::GetExitCodeProcess(process, &code)) return false;
  *exitCode = code;
  return true;
}

std::uint32_t SystemEnv::GetProcessId(Handle process) { return ::GetProcessId(process); }

void SystemEnv::TerminateProcess(Handle process, std::uint32_t exitCode) {
  ::TerminateProcess(process, exitCode);
}

void SystemEnv::CloseProcess(Handle process) {
  if (process) ::CloseHandle(process);
}

// A closed handle leaves nothing behind on Windows.
void SystemEnv::ReapClosedProcesses(std::uint32_t /*timeoutMs*/) {}

}  // namespace os
