// This process's id, its creator's, and when a process started.
#include <windows.h>

#include "os/system_env.h"

namespace os {
namespace {

// ProcessBasicInformation of NtQueryInformationProcess, as ntdll lays it out; only the last
// field is read. The call is looked up at run time: it has no import library of its own.
struct BasicInformation {
  LONG exitStatus;
  void* pebBaseAddress;
  ULONG_PTR affinityMask;
  LONG basePriority;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR inheritedFromUniqueProcessId;
};
using QueryInformationProcess = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

}  // namespace

std::uint32_t SystemEnv::CurrentProcessId() { return ::GetCurrentProcessId(); }

std::uint32_t SystemEnv::ParentProcessId() {
  static const auto query = reinterpret_cast<QueryInformationProcess>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  BasicInformation info = {};
  ULONG size = 0;
  if (!query || query(::GetCurrentProcess(), 0, &info, sizeof info, &size) < 0) return 0;
  return static_cast<std::uint32_t>(info.inheritedFromUniqueProcessId);
}

std::uint64_t SystemEnv::ProcessStartTime(std::uint32_t processId) {
  if (processId == 0) return 0;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return 0;
  FILETIME created, exited, kernel, user;
  DWORD code = 0;
  // An ended process whose object someone still holds has ended all the same.
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                       ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!running) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::uint64_t SystemEnv::StartClock() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace os
