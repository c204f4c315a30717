#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

}  // namespace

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
