// The reader: the input's one demuxer, read in file order, its video packets handed to the
// decoders in batches, one per group (keyframe to the packet past its last point). An input that
// seeks is sought to each group's keyframe in turn, and a batch is left for another once its
// decoder has a window of it, to be found again; one read once is read through, and the GOPs
// no point needs are dropped undecoded. What the batches hold is kept within a byte budget.
// Thread safety: one thread runs a reader; it shares only the queue, the bytes and the verdicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "ffmpeg_log.h"
#include "input/input.h"
#include "input/keyframe_index.h"
#include "input/read_mode.h"
#include "outcome/verdicts.h"
#include "plan/groups.h"
#include "read/batch.h"
#include "read/batch_queue.h"
#include "read/demuxer_loss.h"
#include "read/read_orders.h"
#include "read/timestamp_continuity.h"

namespace snapshot {

struct ReadJob {
  const Timeline& timeline;
  ReadMode mode;
  const KeyframeIndex& index;
  const std::vector<Group>& groups;
  const std::vector<std::size_t>& owners;  // per group, the decoder the plan gives it to
  std::int64_t budget;                     // bytes of packets the batches may hold at once
  std::int64_t window;                     // of one batch, before the reader reads another's
  const Source* source = nullptr;          // for a fresh demuxer where a read fails (null: none)
};

class Reader {
 public:
  // input: the probed demuxer, which the reader alone uses from now on.
  Reader(AVFormatContext* input, const ReadJob& job, const Verdicts& verdicts, BatchQueue* queue,
         PacketBytes* bytes);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // An input that seeks: reads the groups orders gives until every one is done.
  void ReadGroups(ReadOrders* orders);
  // An input read once: from its start to where every target's GOP has been read.
  void ReadOnce(const std::vector<Target>& targets);

 private:
  // Where a reading starts.
  struct Start {
    enum class Kind { kStreamStart, kTime, kByte } kind;
    std::int64_t at;
  };
  // A batch being read and how far: the reader may leave it while its decoder has packets, read
  // another decoder's, and come back to the packet after the last one it added.
  struct Reading {
    std::shared_ptr<Batch> batch;
    Start start{Start::Kind::kStreamStart, 0};
    bool mayLeave = false;  // a first reading past the start: one read again goes through at once
    bool keySeen = false;
    bool handed = false;
    std::size_t covered = 0;            // targets before it have had a packet that reaches them
    std::int64_t earliest = INT64_MAX;  // the earliest time read at or after the last target
    std::int64_t dataEnd = INT64_MIN;
    std::int64_t lastPos = -1;  // the last packet added
    std::int64_t lastDts = AV_NOPTS_VALUE;
    int lastSize = -1;
    std::int64_t read = 0;  // video packets read since its start, up to the last one added
  };
  enum class Filled { kHanded, kLandedPast, kNoDecoder, kLeft };

  // The start of the group's attempt-th reading: its keyframe, then further back, the last time
  // the stream's start.
  Start StartOf(const Group& group, int attempt) const;
  // Positions the demuxer; true if the reading starts at the stream's start.
  bool SeekTo(const Start& start);
  // Reads one batch of a group from where the demuxer stands, until it is whole or, where left
  // holds batches that want packets more, it has its window.
  Filled Fill(Reading* reading, const std::deque<Reading>& left);
  // Reads the group's first batch; false if no decoder is left.
  bool Begin(ReadOrder order, ReadOrders* orders, std::deque<Reading>* left);
  // Positions the demuxer after the last packet the reading added; false if it cannot.
  bool Refind(Reading* reading);
  bool SkipPast(Reading* reading);
  static bool IsLast(const Reading& reading, const AVPacket* packet);
  // From the stream's start, past as many packets as the reading read: its place, where times go
  // back, is found by count alone.
  bool SkipCounted(Reading* reading);
  // Whether the reading's batch is about to run out of packets.
  bool Hungry(const Reading& reading) const;
  // Whether a batch left behind is about to run out of packets.
  bool AnyHungry(const std::deque<Reading>& left) const;
  // The next packet of the video stream; 0 or the demuxer's error.
  int ReadVideoPacket(PacketPtr* packet);
  // How a reading that the demuxer's error rc ended ends its batch.
  BatchEnd EndOf(int rc) const;
  // Goes on with a fresh demuxer where a read that failed with rc may have spoiled this one.
  void Renew(int rc);
  // Waits while the batches hold the budget, wherever the reader is in one: their decoders take
  // the packets as they come and free the room.
  void WaitForRoom();

  AVFormatContext* input_;  // the probed demuxer, or the fresh one since a read failed
  InputPtr fresh_;
  const ReadJob job_;  // a copy: its references outlive the reader, a caller's temporary need not
  const Verdicts& verdicts_;
  BatchQueue& queue_;
  PacketBytes& bytes_;
  std::int64_t dataEnd_ = INT64_MIN;  // the latest packet end read since the last seek
  ReadOrders* orders_ = nullptr;      // ReadGroups': what else may want the reader
  DemuxerLoss loss_;                  // what the demuxer logs it lost, put on the packets
  std::optional<LogRoute> lossRoute_;
  TimestampContinuity continuity_;  // for an input read once
  bool read_ = false;               // a packet was read or a seek made: not at the start
};

}  // namespace snapshot
