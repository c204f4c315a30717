// The snapshot process the task manager launches, found beside the host executable.
#pragma once

#include <string>

#include "os/types.h"

namespace task {

// Its file name: "Snapshot" with the platform's executable suffix.
inline std::string SnapshotExeName() { return std::string("Snapshot") + os::kExecutableSuffix; }

}  // namespace task
