#include "stages.h"

#include "bounds.h"
#include "decode/decode_stage.h"
#include "outcome/verdicts.h"
#include "plan/system_limits.h"
#include "read/batch.h"
#include "read/batch_queue.h"
#include "read/read_orders.h"
#include "read/reader.h"
#include "write/still_writers.h"

namespace snapshot {

void RunStages(const StagesJob& job, AVFormatContext* input, std::vector<PointOutcome>* points) {
  const Timeline& timeline = job.timeline;
  if (Widens(job.plan.decoders)) FreeLargeBlocksAtOnce();
  std::vector<std::size_t> owners(job.groups.size(), 0);
  for (std::size_t d = 0; d < job.plan.decoders.size(); ++d)
    for (std::size_t g : job.plan.decoders[d].groups)
      if (g < owners.size()) owners[g] = d;
  Verdicts verdicts(points);
  StillWriters writers(job.request, job.folder, timeline, &verdicts, job.plan.writers,
                       static_cast<std::size_t>(job.plan.writers));
  PacketBytes bytes;
  BatchQueue queue(job.plan.decoders.size());
  ReadOrders orders(job.plan.readOrder);
  const DecodeJob decode{timeline, job.par, input->streams[timeline.stream]->time_base,
                         job.plan.maxPixels, ThreadMemoryOf(job.plan.decoders, job.plan.limits)};
  DecodeStage decoders(decode, job.plan.decoders, &queue, &bytes, &orders, &verdicts, &writers);
  const ReadJob read{timeline,         job.mode,   job.index,
                     job.groups,       owners,     ReadBudget(job.plan),
                     kReadWindowBytes, &job.source};
  Reader reader(input, read, verdicts, &queue, &bytes);
  if (job.mode == ReadMode::kSeeking)
    reader.ReadGroups(&orders);
  else if (!job.groups.empty())
    reader.ReadOnce(job.groups.front().targets);
  queue.Finish();
  decoders.Join();
  writers.Finish();
}

}  // namespace snapshot
