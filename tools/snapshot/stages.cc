#include "stages.h"

#include "bounds.h"
#include "decode/decode_stage.h"
#include "outcome/verdicts.h"
#include "read/batch.h"
#include "read/batch_queue.h"
#include "read/read_orders.h"
#include "read/reader.h"
#include "write/still_writers.h"

namespace snapshot {

void RunStages(const StagesJob& job, AVFormatContext* input, std::vector<PointOutcome>* points) {
  const Timeline& timeline = job.timeline;
  std::vector<std::size_t> owners(job.groups.size(), 0);
  for (std::size_t d = 0; d < job.plan.size(); ++d)
    for (std::size_t g : job.plan[d].groups)
      if (g < owners.size()) owners[g] = d;
  Verdicts verdicts(points);
  StillWriters writers(job.request, job.folder, timeline, &verdicts, job.writers,
                       static_cast<std::size_t>(job.writers));
  PacketBytes bytes;
  BatchQueue queue(job.plan.size());
  ReadOrders orders(job.readOrder);
  const DecodeJob decode{timeline, job.par, input->streams[timeline.stream]->time_base,
                         job.maxPixels};
  DecodeStage decoders(decode, job.plan, &queue, &bytes, &orders, &verdicts, &writers);
  const ReadJob read{timeline,
                     job.index,
                     job.groups,
                     owners,
                     static_cast<std::int64_t>(job.plan.size()) * job.batchBytes,
                     kReadWindowBytes,
                     &job.source};
  Reader reader(input, read, verdicts, &queue, &bytes);
  if (timeline.seekable)
    reader.ReadGroups(&orders);
  else if (!job.groups.empty())
    reader.ReadOnce(job.groups.front().targets);
  queue.Finish();
  decoders.Join();
  writers.Finish();
}

}  // namespace snapshot
