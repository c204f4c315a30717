// This process's id and its creator's.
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

}  // namespace os
