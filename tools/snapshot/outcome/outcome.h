// What became of a request: the process's exit code, what is known of the video, and per time
// point whether a still was written and which frame it shows, or why there is none. The stills
// pipeline fills it; the result file beside the stills is written from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snapshot {

// A point is pending until one of the stages gives it a verdict; a point still pending when the
// stages are done is kNotDecoded.
enum class PointStatus {
  kPending,       // no verdict yet
  kWritten,       // the still is written; frameSeconds says which frame it shows
  kNotANumber,    // the point is NaN or infinite: no moment to take
  kPastData,      // the point lies past the data of a damaged (cut off) file
  kDamagedFrame,  // the frame at the point did not decode whole
  kNotDecoded,    // the input could not be opened or decoded up to the point
  kNotWritten,    // the frame was decoded but its file could not be written
  kNotEncoded,    // the frame was decoded but the JPEG encoder refused it
  kOutOfTime,     // the process's life ran out before the point was done
  kLockWait,      // the process's life ran out while it waited for the gcid's lock
};

struct PointOutcome {
  double requested = 0;  // the point as the request gave it, seconds
  PointStatus status = PointStatus::kPending;
  double frameSeconds = 0;  // with kWritten: the shown frame's time from the stream's start
  std::string reason;       // without a still: why, where the status alone does not say it
};

struct StillsOutcome {
  int exitCode = 0;              // an ExitCode
  std::string reason;            // with a code other than 0: its cause, in the input's terms
  std::int64_t durationMs = -1;  // -1 while unknown
  int width = 0, height = 0;     // the stills' size (after any turn); 0 while unknown
  int frames = 0;                // 1 for a single picture; 0: a video, its frames not counted
  // The stills' pixel aspect (after any turn): a pixel is aspectNum/aspectDen as wide as high,
  // so a still is shown width * aspectNum / aspectDen wide (a 16:9 DVD's 720x576 at 64:45).
  int aspectNum = 1, aspectDen = 1;
  std::vector<PointOutcome> points;  // one per time point of the request, in its order
};

}  // namespace snapshot
