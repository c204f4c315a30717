// The snapshot process the task manager launches, found beside the host executable.
#pragma once

#include <cstdint>
#include <string>

#include "os/types.h"

namespace task {

// Its file name: "Snapshot" with the platform's executable suffix.
inline std::string SnapshotExeName() { return std::string("Snapshot") + os::kExecutableSuffix; }

// How long after its launch the monitor lets it run before it kills it.
constexpr std::uint32_t kMaxRunMs = 300000;

}  // namespace task
