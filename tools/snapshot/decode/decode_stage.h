// The decode stage: the plan's decoders, each on a thread of its own, taking the batches the
// reader hands them. A decoder that cannot open (or whose thread cannot start) leaves its batches
// to those that did; a group whose start could not be trusted goes back to the reader. A decoder
// done with its groups lets its codec go, and one whose later groups have cores to spare then
// opens its codec on more threads, within the memory that freed.
// Thread safety: made, run and joined on one thread; the decoders share only what it is given.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "decode/frame_sink.h"
#include "decode/thread_room.h"
#include "input/input.h"
#include "outcome/verdicts.h"
#include "plan/plan.h"
#include "read/batch.h"
#include "read/batch_queue.h"
#include "read/read_orders.h"

namespace snapshot {

struct DecodeJob {
  const Timeline& timeline;
  const AVCodecParameters* par;
  AVRational packetTimeBase;
  std::int64_t maxPixels;     // the largest picture a decoder may decode
  ThreadMemory threadMemory;  // for the plan's later groups' frame threads
};

class DecodeStage {
 public:
  // Starts the decoders of plan, plan.size() of them: the queue's decoders.
  DecodeStage(const DecodeJob& job, const std::vector<DecoderPlan>& plan, BatchQueue* queue,
              PacketBytes* bytes, ReadOrders* orders, Verdicts* verdicts, FrameSink* sink);
  ~DecodeStage();
  DecodeStage(const DecodeStage&) = delete;
  DecodeStage& operator=(const DecodeStage&) = delete;

  // Waits until every decoder is done. REQUIRES: the queue is finished.
  void Join();

 private:
  void Run(std::size_t decoder, const DecoderPlan& plan);
  void Fail(std::size_t decoder);

  const DecodeJob& job_;
  ThreadRoom room_;
  BatchQueue& queue_;
  PacketBytes& bytes_;
  ReadOrders& orders_;
  Verdicts& verdicts_;
  FrameSink& sink_;
  std::vector<std::thread> threads_;
};

}  // namespace snapshot
