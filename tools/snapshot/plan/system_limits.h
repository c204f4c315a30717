// What this machine lets the process use, and the memory limit it enforces on the process.
// One definition per platform. Thread safety: the functions are safe to call from any thread.
#pragma once

#include <cstdint>

namespace snapshot {

// Cores the process may run on: its CPU affinity, within the cgroup's CPU quota if it has one.
int UsableCores();

// The process's resident memory now, in bytes; 0 if unknown.
std::int64_t ResidentBytes();

// Memory the machine can still give the process, in bytes: what the system has available
// (Linux: MemAvailable), within what its cgroup (memory.max less memory.current) or, on
// Windows, its job allows; INT64_MAX where nothing says.
std::int64_t AvailableBytes();

// Has the operating system refuse memory past ceiling: allocations beyond it fail (FFmpeg's
// with ENOMEM) instead of the system killing the process. Linux: RLIMIT_DATA, which counts the
// process's private writable memory (heap, anonymous mappings, libraries' data, thread stacks),
// set to what is mapped when called plus ceiling plus stacks for the threads a plan may start
// (StackedThreads). Windows: a job object's process memory limit (committed private
// memory) of ceiling plus what is committed when called plus those stacks. Call once, early,
// before anything opens the input. False if the system refused.
bool LimitMemory(std::int64_t ceiling);

// The threads whose stacks LimitMemory leaves room for: decoders up to the cores, as many frame
// threads again, and two more.
constexpr std::int64_t StackedThreads(int cores) {
  return 2 * static_cast<std::int64_t>(cores) + 2;
}

// From now on large blocks (pictures, packets) go back to the system when freed, so memory one
// decoder lets go is there for another. Call before any thread of the stages starts.
void FreeLargeBlocksAtOnce();

}  // namespace snapshot
