// FFmpeg's process-wide settings, made once before any FFmpeg call (main; a harness that takes
// stills as the process does): its log routed to the process's watches (ffmpeg_log.h) instead
// of standard error, and no single allocation past kLargestAllocation. Thread safety: call once,
// before any other thread calls FFmpeg.
#pragma once

namespace snapshot {

void SetUpFfmpeg();

}  // namespace snapshot
