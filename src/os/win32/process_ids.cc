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
  if (processId == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // No such process gives ERROR_INVALID_PARAMETER; a refusal (another integrity level) another
  // code, which says nothing of whether it runs.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return 0;
  FILETIME created, exited, kernel, user;
  DWORD code = 0;
  const bool asked = ::GetExitCodeProcess(process, &code) &&
                     ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  const DWORD error = ::GetLastError();
  ::CloseHandle(process);
  if (!asked) {
    ::SetLastError(error);
    return 0;
  }
  // An ended process whose object someone still holds has ended all the same.
  if (code != STILL_ACTIVE) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::uint32_t SystemEnv::ProcessAgeMs() {
  FILETIME created, exited, kernel, user, now;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  ::GetSystemTimeAsFileTime(&now);
  const auto value = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // 100 ns units.
  const std::uint64_t age = value(now) > value(created) ? (value(now) - value(created)) / 10000 : 0;
  return static_cast<std::uint32_t>(age < 0xFFFFFFFFu ? age : 0xFFFFFFFFu);
}

}  // namespace os
