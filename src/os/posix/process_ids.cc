// This process's id, its creator's, and when a process started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "os/proc_stat.h"
#include "os/system_env.h"

namespace os {

std::uint32_t SystemEnv::CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t SystemEnv::ParentProcessId() { return static_cast<std::uint32_t>(::getppid()); }

std::uint64_t SystemEnv::ProcessStartTime(std::uint32_t processId) {
  if (processId == 0) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", processId);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The name is at most 64 bytes and the 20 fields before the start time at most 21 digits
  // each: 1,024 bytes hold them.
  char text[1024];
  const ssize_t length = ::read(fd, text, sizeof text);
  ::close(fd);
  std::uint64_t start = 0;
  if (length <= 0 || !ParseProcStatStart(text, static_cast<std::size_t>(length), &start)) return 0;
  return start;
}

std::uint64_t SystemEnv::StartClock() {
  // The kernel gives a start as the boot-time clock in clock ticks, rounded down.
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::uint64_t hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz +
         static_cast<std::uint64_t>(now.tv_nsec) / (1000000000ull / hz);
}

}  // namespace os
