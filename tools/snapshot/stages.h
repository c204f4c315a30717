// The three stages of the stills, run at once: the reader on the calling thread, the plan's
// decoders and the writers on threads of their own, joined by bounded hand-overs. Thread safety:
// RunStages returns when every stage is done.
#pragma once

#include <cstdint>
#include <vector>

#include "input/input.h"
#include "input/keyframe_index.h"
#include "input/read_mode.h"
#include "outcome/outcome.h"
#include "plan/groups.h"
#include "plan/plan.h"
#include "process/request.h"
#include "write/output_file.h"

namespace snapshot {

struct StagesJob {
  const Request& request;
  const OutputFolder& folder;  // where the stills go
  const Timeline& timeline;
  ReadMode mode;
  const KeyframeIndex& index;
  const std::vector<Group>& groups;
  const StillsPlan& plan;
  const AVCodecParameters* par;  // the stream's, for the decoders
  const Source& source;          // the input, for a fresh demuxer where a read fails
};

// Reads input (the probed demuxer) for the job and gives each point its verdict in points.
void RunStages(const StagesJob& job, AVFormatContext* input, std::vector<PointOutcome>* points);

}  // namespace snapshot
