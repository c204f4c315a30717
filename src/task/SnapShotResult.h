#pragma once

#include <cstdint>

namespace task {

// What MainEntry::GetSnapShot answers.
enum SnapShotResult : std::int32_t {
  TaskLimit = 100,     // six tasks are running
  BadParam = 101,      // URL or gcid missing, empty or too long; or no time points
  TaskRunning = 102,   // a task with this gcid is still running
  LaunchFailed = 103,  // parameters sent, snapshot process not started
  CpuOverload = 104,   // the system has been busy for a while
  SendFailed = 105,    // the parameter block did not reach the channel
  Started = 106,       // sent, started and recorded
};

}  // namespace task
