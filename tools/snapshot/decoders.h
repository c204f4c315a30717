// The decoders of a plan, run at once: each on its own thread with its own demuxer, the groups
// of one that cannot open or start taken over by the others. Thread safety: RunDecoders is
// called from one thread; it returns when every decoder is done.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ffmpeg_owners.h"
#include "groups.h"
#include "input.h"
#include "keyframe_index.h"
#include "outcome.h"
#include "output_file.h"
#include "plan.h"
#include "request.h"

namespace snapshot {

// What every decoder of a request needs besides its own part of the plan.
struct DecodeJob {
  const Request& request;
  const OutputFolder& folder;  // where the stills go
  const Timeline& timeline;
  const KeyframeIndex& index;
  const AVCodecParameters* par;
  const std::vector<Group>& groups;
  std::int64_t maxPixels;  // the largest picture a decoder may decode
};

// Runs plan: the first decoder on this thread with the probed demuxer, each other on a thread
// of its own with a demuxer from openOwn. A decoder that cannot open (or whose thread cannot
// start) leaves its groups to those that did, which take them once their own are done; each
// point's outcome goes into outcome's points.
void RunDecoders(const DecodeJob& job, const std::vector<DecoderPlan>& plan, InputPtr probed,
                 const std::function<InputPtr()>& openOwn, StillsOutcome* outcome);

}  // namespace snapshot
