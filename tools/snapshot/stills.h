// Accurate stills from a video with FFmpeg's libraries.
#pragma once

#include <cstdint>
#include <functional>

#include "outcome.h"
#include "request.h"

namespace snapshot {

// Opens the request's input once, calls reportDuration with the duration in ms as soon as it
// is known, and writes one JPEG per time point into the request's path: the exact frame at or
// after each point. Gives what became of each point and the process's exit code.
StillsOutcome TakeStills(const Request& request,
                         const std::function<void(std::int32_t)>& reportDuration);

}  // namespace snapshot
