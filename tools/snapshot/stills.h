// Accurate stills from a video with FFmpeg's libraries.
#pragma once

#include <cstdint>
#include <functional>

#include "outcome.h"
#include "output_file.h"
#include "request.h"

namespace snapshot {

// Opens the request's input once, calls reportDuration with the duration in ms as soon as it
// is known, and writes one JPEG per time point into folder (the request's path, opened; null
// where it could not be, for a request without points): the exact frame at or after each
// point, within a memory plan of peakBytes (0: the plan's own peak). Gives what became of each
// point, the process's exit code and its cause. REQUIRES: SetUpFfmpeg() was called.
StillsOutcome TakeStills(const Request& request, const OutputFolder* folder, std::int64_t peakBytes,
                         const std::function<void(std::int32_t)>& reportDuration);

}  // namespace snapshot
