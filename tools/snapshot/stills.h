// Accurate stills from a video with FFmpeg's libraries.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ffmpeg_owners.h"
#include "input/input.h"
#include "input/keyframe_index.h"
#include "input/read_mode.h"
#include "outcome/outcome.h"
#include "plan/groups.h"
#include "plan/plan.h"
#include "process/request.h"
#include "write/output_file.h"

namespace snapshot {

// Opens the request's input once, calls reportDuration with the duration in ms as soon as it
// is known, and writes one JPEG per time point into folder (the request's path, opened; null
// where it could not be, for a request without points): the exact frame at or after each
// point, within a memory plan of peakBytes (0: the plan's own peak). Gives what became of each
// point, the process's exit code and its cause. REQUIRES: SetUpFfmpeg() was called.
StillsOutcome TakeStills(const Request& request, const OutputFolder* folder, std::int64_t peakBytes,
                         const std::function<void(std::int32_t)>& reportDuration);

// TakeStills' steps, in order, for tests that run its pipeline with a plan of their own. Each
// gives the exit code the request ends with, its cause in the outcome's reason, or kExitOk to
// go on to the next.

// What the plan is made of: the input opened once and probed, its points as targets, the
// keyframe index and the groups.
struct Prepared {
  Source source;
  InputPtr input;  // the probed demuxer, the one the reader reads
  Timeline timeline;
  ReadMode mode = ReadMode::kSeeking;
  std::vector<Target> targets;
  StreamShape shape;          // the stream's, for the memory plan
  std::int64_t resident = 0;  // what the process held once the input was open
  KeyframeIndex index;
  StreamCost cost;
  std::vector<Group> groups;
  InputBytes bytes;
  ParametersPtr par;  // the decoders' copy of the stream's parameters
};

// Opens and probes the input, then (for a request with points) indexes and groups them.
// outcome gets every point pending (or not a number), the duration and the stills' size.
// A request without points asks for the duration alone: kExitOk, and nothing to plan.
int PrepareStills(const Request& request, const OutputFolder* folder,
                  const std::function<void(std::int32_t)>& reportDuration, Prepared* prepared,
                  StillsOutcome* outcome);

// The plan for the prepared groups on this machine's cores and memory, or the peak given.
int PlanStills(const Prepared& prepared, std::int64_t peakBytes, StillsPlan* plan,
               std::string* reason);

// Runs the stages on the plan and gives each point its verdict in points.
int RunStills(const Request& request, const OutputFolder& folder, Prepared* prepared,
              const StillsPlan& plan, std::vector<PointOutcome>* points);

}  // namespace snapshot
