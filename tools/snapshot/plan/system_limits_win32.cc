#include <windows.h>

#include "plan/system_limits.h"
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <bitset>
#include <cstdint>

namespace snapshot {

// The heap gives blocks past its threshold back to the system when freed.
void FreeLargeBlocksAtOnce() {}

int UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return std::max(1, static_cast<int>(info.dwNumberOfProcessors));
}

bool LimitMemory(std::int64_t ceiling) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(),
                            reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
    return false;
  // Thread stacks commit as they are used, well within their reserve: 1 MiB each.
  const std::int64_t stacks = StackedThreads(UsableCores()) << 20;
  const std::int64_t limit = static_cast<std::int64_t>(counters.PrivateUsage) + ceiling + stacks;
  // The job lives as long as the process: its handle is never closed.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  info.ProcessMemoryLimit = static_cast<SIZE_T>(std::min<std::int64_t>(limit, SIZE_MAX));
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info) &&
         AssignProcessToJobObject(job, GetCurrentProcess());
}

std::int64_t AvailableBytes() {
  std::int64_t room = INT64_MAX;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status))
    room = static_cast<std::int64_t>(std::min<DWORDLONG>(status.ullAvailPhys, INT64_MAX));
  // The job the process is in (the one LimitMemory made, or one it was started in).
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  PROCESS_MEMORY_COUNTERS_EX counters{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                nullptr) &&
      GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters)) {
    const std::int64_t used = static_cast<std::int64_t>(counters.PrivateUsage);
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
      room = std::min<std::int64_t>(
          room,
          std::max<std::int64_t>(0, static_cast<std::int64_t>(job.ProcessMemoryLimit) - used));
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY)
      room = std::min<std::int64_t>(
          room, std::max<std::int64_t>(0, static_cast<std::int64_t>(job.JobMemoryLimit) - used));
  }
  return room;
}

std::int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<std::int64_t>(counters.WorkingSetSize);
}

}  // namespace snapshot
