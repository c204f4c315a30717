// What this machine lets the process use (Linux). Thread safety: the functions are safe to call
// from any thread.
#pragma once

#include <cstdint>

namespace snapshot {

// Cores the process may run on: its CPU affinity, within the cgroup's CPU quota if it has one.
int UsableCores();

// The process's resident memory now, in bytes; 0 if unknown.
std::int64_t ResidentBytes();

// The peak the process plans for: fallback, or SNAPSHOT_PEAK_MIB from the environment (tests
// and benchmarks use it to try tighter budgets).
std::int64_t PeakTarget(std::int64_t fallback);

}  // namespace snapshot
