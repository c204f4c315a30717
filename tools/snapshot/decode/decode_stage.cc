#include "decode/decode_stage.h"

#include <memory>
#include <system_error>

#include "decode/decoder.h"

namespace snapshot {

DecodeStage::DecodeStage(const DecodeJob& job, const std::vector<DecoderPlan>& plan,
                         BatchQueue* queue, PacketBytes* bytes, ReadOrders* orders,
                         Verdicts* verdicts, FrameSink* sink)
    : job_(job),
      queue_(*queue),
      bytes_(*bytes),
      orders_(*orders),
      verdicts_(*verdicts),
      sink_(*sink) {
  for (std::size_t i = 0; i < plan.size(); ++i) {
    try {
      threads_.emplace_back([this, i, threads = plan[i].threads] { Run(i, threads); });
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

void DecodeStage::Run(std::size_t decoder, int threads) {
  Decoder d(job_.timeline, job_.packetTimeBase, threads, job_.maxPixels, &verdicts_, &sink_);
  if (!d.Open(job_.par)) {
    Fail(decoder);
    return;
  }
  queue_.Started(decoder);
  while (std::shared_ptr<Batch> batch = queue_.Take(decoder)) {
    const bool trusted = d.Decode(batch.get());
    const BatchPlan& plan = batch->plan();
    if (plan.group < 0) continue;
    if (trusted || plan.fromStart) {
      orders_.Done(plan.group);
    } else {
      orders_.Redo(ReadOrder{plan.group, plan.attempt + 1});
      bytes_.Wake();  // the reader may be waiting for room, not for orders
    }
  }
}

}  // namespace snapshot
