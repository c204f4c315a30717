// The three stages of the stills, run at once: the reader on the calling thread, the plan's
// decoders and the writers on threads of their own, joined by bounded hand-overs. Thread safety:
// RunStages returns when every stage is done.
#pragma once

#include <cstdint>
#include <vector>

#include "input/input.h"
#include "input/keyframe_index.h"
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
  const KeyframeIndex& index;
  const std::vector<Group>& groups;
  const std::vector<DecoderPlan>& plan;  // decoders, each with its groups (input that seeks)
  std::vector<int> readOrder;            // the groups in the order to read them (none: read once)
  const AVCodecParameters* par;          // the stream's, for the decoders
  std::int64_t maxPixels;                // the largest picture a decoder may decode
  int writers;
  std::int64_t batchBytes;  // one decoder's batch: the reader holds at most one per decoder
  const Source& source;     // the input, for a fresh demuxer where a read fails
};

// Reads input (the probed demuxer) for the job and gives each point its verdict in points.
void RunStages(const StagesJob& job, AVFormatContext* input, std::vector<PointOutcome>* points);

}  // namespace snapshot
