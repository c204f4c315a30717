// This process's id, its creator's, and when a process started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "os/proc_stat.h"
#include "os/system_env.h"

namespace os {

std::uint32_t SystemEnv::CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t SystemEnv::ParentProcessId() { return static_cast<std::uint32_t>(::getppid()); }

std::uint64_t SystemEnv::ProcessStartTime(std::uint32_t processId) {
  // No such process (or a zombie, which has ended) gives ERROR_INVALID_PARAMETER, as Windows'
  // OpenProcess does; a stat file that cannot be read ERROR_ACCESS_DENIED.
  SetLastError(kErrorInvalidParameter);
  if (processId == 0) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ESRCH) SetLastError(kErrorAccessDenied);
    return 0;
  }
  // The name is at most 64 bytes and the 20 fields before the start time at most 21 digits
  // each: 1,024 bytes hold them.
  char text[1024];
  const ssize_t length = ::read(fd, text, sizeof text);
  ::close(fd);
  std::uint64_t start = 0;
  if (length < 0 && errno != ESRCH) SetLastError(kErrorAccessDenied);
  if (length <= 0 || !ParseProcStatStart(text, static_cast<std::size_t>(length), &start)) return 0;
  return start;
}

std::uint32_t SystemEnv::ProcessAgeMs() {
  // The kernel gives a start as the boot-time clock in clock ticks, rounded down.
  const std::uint64_t start = ProcessStartTime(CurrentProcessId());
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (start == 0 || hz <= 0) return 0;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::uint64_t nowMs = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  const std::uint64_t startMs = start * 1000 / static_cast<std::uint64_t>(hz);
  const std::uint64_t age = nowMs > startMs ? nowMs - startMs : 0;
  return static_cast<std::uint32_t>(age < 0xFFFFFFFFu ? age : 0xFFFFFFFFu);
}

}  // namespace os
