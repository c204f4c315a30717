// The CPU load of one sample window, from the system times read at its start and at its end.
// A pure function; safe from any thread.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace task {

// The busy share of the window in percent: (kernel + user - idle) * 100 / (kernel + user) over
// the differences of the two readings, kernel time including idle time as Windows reports it.
// 0 for a window in which no time passed; above 100 is given as 100. Each difference is taken
// modulo 2^64, as the counters wrap.
std::int64_t CpuLoadPercent(const os::CpuTimes& start, const os::CpuTimes& end);

}  // namespace task
