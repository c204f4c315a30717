#include "decode/decode_stage.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <system_error>

#include "decode/decoder.h"

namespace snapshot {
namespace {

// Where group is among the decoder's own; past them if it is none of them.
std::size_t RankOf(const DecoderPlan& own, int group) {
  if (group < 0) return own.groups.size();
  const auto at = std::find(own.groups.begin(), own.groups.end(), static_cast<std::size_t>(group));
  return static_cast<std::size_t>(std::distance(own.groups.begin(), at));
}

}  // namespace

DecodeStage::DecodeStage(const DecodeJob& job, const std::vector<DecoderPlan>& plan,
                         BatchQueue* queue, PacketBytes* bytes, ReadOrders* orders,
                         Verdicts* verdicts, FrameSink* sink)
    : job_(job),
      room_(job.threadMemory.spare),
      queue_(*queue),
      bytes_(*bytes),
      orders_(*orders),
      verdicts_(*verdicts),
      sink_(*sink) {
  for (std::size_t i = 0; i < plan.size(); ++i) {
    try {
      threads_.emplace_back([this, i, own = &plan[i]] { Run(i, *own); });
    } catch (const std::system_error&) {
      Fail(i);
    }
  }
}

DecodeStage::~DecodeStage() { Join(); }

void DecodeStage::Join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void DecodeStage::Fail(std::size_t decoder) {
  queue_.Failed(decoder);
  // None left: the reader stops waiting for room or for groups to come back.
  if (queue_.Dead()) {
    orders_.GiveUp();
    bytes_.Wake();
  }
}

void DecodeStage::Run(std::size_t decoder, const DecoderPlan& own) {
  Decoder d(job_.timeline, job_.packetTimeBase, own.threads, job_.maxPixels, &verdicts_, &sink_);
  if (!d.Open(job_.par)) {
    Fail(decoder);
    return;
  }
  queue_.Started(decoder);
  std::size_t done = 0;  // of its own groups
  while (std::shared_ptr<Batch> batch = queue_.Take(decoder)) {
    const BatchPlan& plan = batch->plan();
    const std::size_t rank = RankOf(own, plan.group);
    const bool mine = rank < own.groups.size();
    // A later group with cores to spare: as many more threads as the room holds (a batch that
    // ends in the last frame runs on one thread whatever the codec has).
    if (rank < own.groupThreads.size() && !plan.targets.back().last) {
      const int more = room_.Take(own.groupThreads[rank] - d.threads());
      if (more > 0 && !d.Widen(d.threads() + more)) room_.Give(more);
    }
    const bool trusted = d.Decode(batch.get());
    if (plan.group < 0) continue;
    if (trusted || plan.fromStart) {
      orders_.Done(plan.group);
      // Done with its groups: its codec's memory, and its threads', go to the others.
      if (mine && ++done == own.groups.size()) {
        d.Release();
        room_.Give(job_.threadMemory.perDecoder + d.threads() - 1);
      }
    } else {
      orders_.Redo(ReadOrder{plan.group, plan.attempt + 1});
      bytes_.Wake();  // the reader may be waiting for room, not for orders
    }
  }
}

}  // namespace snapshot
