// The aggregate "cpu" line of Linux /proc/stat, turned into the system times that Windows'
// GetSystemTimes reports. Kept apart from the file read so that it can be tested on text.
//
// The line holds clock ticks (USER_HZ) for user, nice, system, idle, iowait, irq, softirq,
// steal, guest and guest_nice; kernels before 2.6 give only the first four. Mapping:
//   idle   = idle + iowait             (a CPU waiting for I/O runs nothing, as Windows counts it)
//   kernel = system + irq + softirq + steal + idle + iowait   (kernel time includes idle)
//   user   = user + nice
// guest and guest_nice are left out: the kernel already counts them inside user and nice.
// steal is counted as busy kernel time: a CPU the hypervisor gave to someone else has no room
// for our work, and the load figure exists to refuse work when there is no room.
// Thread safety: pure function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/types.h"

namespace os {

// Parses the first line of text (length bytes), which must be the "cpu" line, with
// ticksPerSecond clock ticks per second. False if the line is missing or malformed.
bool ParseProcStatCpu(const char* text, std::size_t length, std::uint64_t ticksPerSecond,
                      CpuTimes* times);

// The start time, field 22 (clock ticks since boot), of a /proc/<id>/stat line. Field 2, the
// command's name in parentheses, may hold spaces and parentheses itself: fields are counted
// from its last ')'. False if the line is malformed, or its state (field 3) says the process
// has ended: Z (a zombie) or X.
bool ParseProcStatStart(const char* text, std::size_t length, std::uint64_t* start);

}  // namespace os
