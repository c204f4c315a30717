#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "plan/system_limits.h"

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

// The first number in a file (of /proc or /sys/fs/cgroup); -1 if none ("max", say).
long long NumberIn(const char* path, const char* format) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char line[128];
  long long value = -1;
  while (value < 0 && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, format, &value) != 1) value = -1;
  std::fclose(f);
  return value;
}

// The private writable memory mapped now (the kernel's count that RLIMIT_DATA limits); -1 if
// unknown.
std::int64_t DataBytes() {
  const long long kib = NumberIn("/proc/self/status", "VmData: %lld kB");
  return kib < 0 ? -1 : static_cast<std::int64_t>(kib) << 10;
}

// Threads' stacks count against the limit whole, touched or not: 2 MiB each (FFmpeg's and ours
// take the default), as the Windows build's threads have, rather than glibc's 8.
constexpr std::size_t kThreadStackBytes = 2 << 20;

// Blocks at least this large are mapped on their own (glibc's first threshold).
constexpr int kLargeBlockBytes = 128 << 10;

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
  const std::int64_t stacks =
      StackedThreads(UsableCores()) * static_cast<std::int64_t>(kThreadStackBytes);
  rlimit limit{};
  if (getrlimit(RLIMIT_DATA, &limit) != 0) return false;
  rlim_t wanted = static_cast<rlim_t>(mapped + ceiling + stacks);
  if (limit.rlim_max != RLIM_INFINITY) wanted = std::min(wanted, limit.rlim_max);
  limit.rlim_cur = wanted;
  limit.rlim_max = wanted;
  return setrlimit(RLIMIT_DATA, &limit) == 0;
}

void FreeLargeBlocksAtOnce() {
  // glibc's threshold for them otherwise grows with each one freed, and its arenas keep what a
  // decoder frees: a codec opened again would add to the resident memory, not reuse it. Each
  // block mapped on its own costs a fault a page, which a plan that opens no codec again saves.
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  const int quota = QuotaCores();
  return quota > 0 ? std::min(cores, quota) : cores;
}

std::int64_t AvailableBytes() {
  std::int64_t room = INT64_MAX;
  const long long kib = NumberIn("/proc/meminfo", "MemAvailable: %lld kB");
  if (kib >= 0) room = static_cast<std::int64_t>(kib) << 10;
  const long long most = NumberIn("/sys/fs/cgroup/memory.max", "%lld");
  const long long used = NumberIn("/sys/fs/cgroup/memory.current", "%lld");
  if (most >= 0 && used >= 0) room = std::min<std::int64_t>(room, std::max(0ll, most - used));
  return room;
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
