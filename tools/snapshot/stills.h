// Accurate stills from a video with FFmpeg's libraries (Linux build).
#pragma once

#include <cstdint>
#include <functional>

#include "outcome.h"
#include "request.h"

namespace snapshot {

// Opens the request's URL (a protocol whitelist of file, http, https and what they need),
// calls reportDuration with the duration in ms as soon as it is known, and writes one JPEG
// per time point into the request's path. Gives what became of the request and each point.
StillsOutcome TakeStills(const Request& request,
                         const std::function<void(std::int32_t)>& reportDuration);

}  // namespace snapshot
