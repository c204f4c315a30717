#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "system_limits.h"

namespace snapshot {
namespace {

// cgroup v2 "cpu.max": "max 100000" or "<quota> <period>"; 0 if none.
int QuotaCores() {
  std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r");
  if (!f) return 0;
  char quota[32] = {};
  long period = 0;
  const int n = std::fscanf(f, "%31s %ld", quota, &period);
  std::fclose(f);
  if (n != 2 || period <= 0 || quota[0] < '0' || quota[0] > '9') return 0;
  const long q = std::strtol(quota, nullptr, 10);
  return static_cast<int>(std::max(1L, (q + period - 1) / period));
}

// The private writable memory mapped now (the kernel's count that RLIMIT_DATA limits); -1 if
// unknown.
std::int64_t DataBytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[128];
  long long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmData: %lld kB", &kib) == 1) break;
  std::fclose(f);
  return kib < 0 ? -1 : kib << 10;
}

// Threads' stacks count against the limit whole, touched or not: 2 MiB each (FFmpeg's and ours
// take the default), as the Windows build's threads have, rather than glibc's 8.
constexpr std::size_t kThreadStackBytes = 2 << 20;

}  // namespace

bool LimitMemory(std::int64_t ceiling) {
  const std::int64_t mapped = DataBytes();
  if (mapped < 0) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 &&
                     pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  if (!sized) return false;
  // Decoders up to the cores, and as many frame threads again.
  const std::int64_t stacks = (2 * static_cast<std::int64_t>(UsableCores()) + 2) *
                              static_cast<std::int64_t>(kThreadStackBytes);
  rlimit limit{};
  if (getrlimit(RLIMIT_DATA, &limit) != 0) return false;
  rlim_t wanted = static_cast<rlim_t>(mapped + ceiling + stacks);
  if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
  limit.rlim_cur = wanted;
  limit.rlim_max = wanted;
  return setrlimit(RLIMIT_DATA, &limit) == 0;
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  const int quota = QuotaCores();
  return quota > 0 ? std::min(cores, quota) : cores;
}

std::int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE) : 0;
}

}  // namespace snapshot
