#pragma once

#include <cstdint>

namespace task {

// What MainEntry::GetSnapShot answers; README.md ("The Lua API") says what each means.
enum SnapShotResult : std::int32_t {
  TaskLimit = 100,     // six tasks running
  BadParam = 101,      // a parameter missing, empty or too long
  TaskRunning = 102,   // this gcid's task still running
  LaunchFailed = 103,  // block sent, snapshot process not started
  CpuOverload = 104,   // CPU busy for a while
  SendFailed = 105,    // block not written into the ring
  Started = 106,       // sent, started and recorded
};

}  // namespace task
