#include "read/reader.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "bounds.h"

namespace snapshot {
namespace {

// Readings of a group, each further back, before one from the very start.
constexpr int kSeekAttempts = 10;

std::int64_t PacketTime(const AVPacket* packet) {
  return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
}

// Whether the packet's time reaches the target: its frame, or one before it, may show it.
bool Reaches(const AVPacket* packet, const Target& target) {
  const std::int64_t t = PacketTime(packet);
  return !target.last && t != AV_NOPTS_VALUE && t >= target.ts;
}

}  // namespace

Reader::Reader(AVFormatContext* input, const ReadJob& job, const Verdicts& verdicts,
               BatchQueue* queue, PacketBytes* bytes)
    : input_(input),
      job_(job),
      verdicts_(verdicts),
      queue_(*queue),
      bytes_(*bytes),
      loss_(input, job.timeline.stream),
      continuity_(input, input->streams[job.timeline.stream], job.mode == ReadMode::kOnce,
                  job.timeline.frameTicks) {
  lossRoute_.emplace(input_, &loss_);
  AddKeyframes(job.index, input_, job.timeline.stream);
}

void Reader::Renew(int rc) {
  // A demuxer whose read failed may keep what it half read through any seek: FFmpeg's RealMedia
  // demuxer keeps the length of a packet it could not read, and takes the bytes after the next
  // seek for the rest of it, so a cut file gave no packet after its end was met. Nothing is
  // half read at the file's end, memory refused would be refused again, and a network input's
  // failure is the network's, which another demuxer would wait for again.
  if (rc == AVERROR_EOF || rc == AVERROR(ENOMEM) || !job_.source || !job_.source->file) return;
  InputPtr fresh = FreshDemuxer(*job_.source, input_, job_.timeline.stream);
  if (!fresh) return;
  lossRoute_.reset();
  fresh_ = std::move(fresh);
  input_ = fresh_.get();
  lossRoute_.emplace(input_, &loss_);
  AddKeyframes(job_.index, input_, job_.timeline.stream);
  read_ = false;  // fresh from its probe, at the start
}

Reader::Start Reader::StartOf(const Group& group, int attempt) const {
  const Timeline& timeline = job_.timeline;
  const KeyframeIndex& index = job_.index;
  const bool toKey = index.strategy == KeyframeIndex::Strategy::kToKeyTime ||
                     index.strategy == KeyframeIndex::Strategy::kToKeyByte;
  if (toKey && group.hasKey) {
    // The group's keyframe; where the landing cannot be trusted, the keyframes before it, the
    // last time the very start.
    const Keyframe* key = KeyframeBefore(index, group.key.ts);
    const std::ptrdiff_t at = key ? key - index.keyframes.data() - attempt : -1;
    if (attempt >= kSeekAttempts || at < 0) return Start{Start::Kind::kStreamStart, 0};
    const Keyframe& k = index.keyframes[static_cast<std::size_t>(at)];
    return index.strategy == KeyframeIndex::Strategy::kToKeyByte ? Start{Start::Kind::kByte, k.pos}
                                                                 : Start{Start::Kind::kTime, k.ts};
  }
  // A demuxer that finds its place by itself can land past the frames it was asked for (or,
  // near the end, before any keyframe): back off, 1 s and then twice as far each time.
  const Target& first = group.targets.front();
  const std::int64_t endTs = timeline.endTs == INT64_MAX ? INT64_MAX / 2 : timeline.endTs;
  std::int64_t seekTs = first.last ? endTs : first.ts;
  std::int64_t step = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, timeline.timeBase);
  for (int a = 0; a < attempt && a < kSeekAttempts; ++a) {
    seekTs -= step;
    step *= 2;
  }
  if (attempt >= kSeekAttempts || seekTs <= timeline.startTs)
    return Start{Start::Kind::kStreamStart, 0};
  return Start{Start::Kind::kTime, seekTs};
}

bool Reader::SeekTo(const Start& start) {
  dataEnd_ = INT64_MIN;
  // Fresh from the probe, the demuxer is at the start (it gives the packets the probe read
  // first); a seek there cannot always be trusted (HLS of fragmented MP4 lands in its second
  // segment).
  if (start.kind == Start::Kind::kStreamStart && !read_) return true;
  read_ = true;
  const int stream = job_.timeline.stream;
  switch (start.kind) {
    case Start::Kind::kTime:
      if (av_seek_frame(input_, stream, start.at, AVSEEK_FLAG_BACKWARD) >= 0) return false;
      break;
    case Start::Kind::kByte:
      if (av_seek_frame(input_, stream, start.at, AVSEEK_FLAG_BYTE) >= 0) return false;
      break;
    case Start::Kind::kStreamStart:
      break;
  }
  avformat_seek_file(input_, -1, INT64_MIN, INT64_MIN, INT64_MIN, 0);
  return true;
}

int Reader::ReadVideoPacket(PacketPtr* packet) {
  packet->reset(av_packet_alloc());
  if (!*packet) return AVERROR(ENOMEM);
  AVPacket* p = packet->get();
  for (;;) {
    read_ = true;
    const int rc = av_read_frame(input_, p);
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc < 0) return rc;
    if (p->stream_index != job_.timeline.stream) {
      // The data's end is every stream's: a file whose other streams run past the video's last
      // frame is not cut there.
      const std::int64_t other = PacketTime(p);
      if (other != AV_NOPTS_VALUE)
        dataEnd_ = std::max(dataEnd_, av_rescale_q(other + std::max<std::int64_t>(p->duration, 0),
                                                   input_->streams[p->stream_index]->time_base,
                                                   job_.timeline.timeBase));
      av_packet_unref(p);
      continue;
    }
    loss_.Judge(p);
    continuity_.Apply(p);
    const std::int64_t t = PacketTime(p);
    if (t != AV_NOPTS_VALUE)
      dataEnd_ = std::max(dataEnd_, t + std::max<std::int64_t>(p->duration, 0));
    return 0;
  }
}

BatchEnd Reader::EndOf(int rc) const {
  BatchEnd end{true, rc != AVERROR_EOF, dataEnd_};
  // Memory the ceiling refused says nothing of the data: the file may be whole.
  if (rc == AVERROR(ENOMEM)) {
    end.readFailed = false;
    end.outOfMemory = true;
  }
  return end;
}

void Reader::WaitForRoom() {
  bytes_.WaitWithin(job_.budget, [this] { return queue_.Dead(); });
}

bool Reader::Hungry(const Reading& reading) const {
  return reading.batch->heldBytes() < job_.window / 2;
}

bool Reader::AnyHungry(const std::deque<Reading>& left) const {
  return std::any_of(left.begin(), left.end(), [this](const Reading& r) { return Hungry(r); });
}

void Reader::ReadGroups(ReadOrders* orders) {
  orders_ = orders;
  std::deque<Reading> left;  // batches left while their decoders have packets, oldest first
  for (;;) {
    // A batch left behind whose decoder is about to run out comes first.
    const auto hungry =
        std::find_if(left.begin(), left.end(), [this](const Reading& r) { return Hungry(r); });
    if (hungry != left.end()) {
      Reading reading = std::move(*hungry);
      left.erase(hungry);
      if (!Refind(&reading)) {
        // Its decoder has the group read again, from further back and in one go.
        BatchEnd end{false, false, dataEnd_};
        end.lost = true;
        reading.batch->Close(end);
        continue;
      }
      dataEnd_ = std::max(dataEnd_, reading.dataEnd);
      const Filled filled = Fill(&reading, left);
      if (filled == Filled::kNoDecoder) break;
      if (filled == Filled::kLeft) left.push_back(std::move(reading));
      continue;
    }
    ReadOrder order{};
    if (left.empty()) {
      if (!orders->Next(&order)) return;
    } else {
      // A group is begun within the budget; a batch left whose decoder runs out comes first.
      bytes_.WaitUntil([&](std::int64_t held) {
        return queue_.Dead() || AnyHungry(left) || (held <= job_.budget && orders->Waiting());
      });
      if (queue_.Dead()) break;
      if (AnyHungry(left) || !orders->TryNext(&order)) continue;
    }
    if (!Begin(order, orders, &left)) break;
  }
  orders->GiveUp();
}

bool Reader::Begin(ReadOrder order, ReadOrders* orders, std::deque<Reading>* left) {
  const Group& group = job_.groups[static_cast<std::size_t>(order.group)];
  for (;; ++order.attempt) {
    Reading reading;
    reading.start = StartOf(group, order.attempt);
    const bool fromStart = SeekTo(reading.start);
    std::size_t pending = 0;
    while (pending < group.targets.size() && verdicts_.Reached(group.targets[pending].point))
      ++pending;
    if (pending == group.targets.size()) {
      orders->Done(order.group);
      return true;
    }
    const BatchPlan plan{group.targets, order.group,
                         order.attempt, job_.owners[static_cast<std::size_t>(order.group)],
                         false,         fromStart,
                         group.keepLast};
    reading.batch = std::make_shared<Batch>(plan, &bytes_);
    reading.mayLeave = order.attempt == 0 && !fromStart;
    reading.keySeen = fromStart && job_.index.keyframes.empty();
    reading.covered = pending;
    const Filled filled = Fill(&reading, *left);
    if (filled == Filled::kNoDecoder) return false;
    if (filled == Filled::kLeft) left->push_back(std::move(reading));
    if (filled != Filled::kLandedPast) return true;
  }
}

bool Reader::SkipPast(Reading* reading) {
  std::int64_t skipped = 0;
  for (;;) {
    PacketPtr packet;
    const int rc = ReadVideoPacket(&packet);
    if (rc < 0) {
      Renew(rc);
      return false;
    }
    if (IsLast(*reading, packet.get())) {
      // A demuxer that lands only on keyframes reads much of the batch again each time: this
      // batch is read through from now on.
      if (skipped > job_.window) reading->mayLeave = false;
      return true;
    }
    if (packet->dts != AV_NOPTS_VALUE && packet->dts > reading->lastDts) return false;
    skipped += packet->size;
  }
}

bool Reader::IsLast(const Reading& reading, const AVPacket* packet) {
  return packet->dts == reading.lastDts && packet->size == reading.lastSize &&
         (reading.lastPos < 0 || packet->pos == reading.lastPos);
}

bool Reader::Refind(Reading* reading) {
  // The last packet added, by its byte position where the reading seeks by bytes, else by its
  // decode time (any packet, not only keyframes); else from where the reading started, by time
  // or, for one from the stream's start, by count.
  const int stream = job_.timeline.stream;
  dataEnd_ = INT64_MIN;
  const int rc =
      reading->start.kind == Start::Kind::kByte && reading->lastPos >= 0
          ? av_seek_frame(input_, stream, reading->lastPos, AVSEEK_FLAG_BYTE)
          : av_seek_frame(input_, stream, reading->lastDts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
  if (rc >= 0 && SkipPast(reading)) return true;
  // A reading from the stream's start is its group's last: lost, the decoder could only count the
  // group done, its points undecoded. Where times go back, a time passed is no sign of having
  // gone past the packet.
  if (reading->batch->plan().fromStart) return SkipCounted(reading);
  SeekTo(reading->start);
  return SkipPast(reading);
}

bool Reader::SkipCounted(Reading* reading) {
  SeekTo(Start{Start::Kind::kStreamStart, 0});
  PacketPtr packet;
  for (std::int64_t n = 0; n < reading->read; ++n) {
    const int rc = ReadVideoPacket(&packet);
    if (rc < 0) {
      Renew(rc);
      return false;
    }
  }
  return packet && IsLast(*reading, packet.get());
}

Reader::Filled Reader::Fill(Reading* reading, const std::deque<Reading>& left) {
  const std::shared_ptr<Batch>& batch = reading->batch;
  const std::vector<Target>& targets = batch->plan().targets;
  // A seek by time may land before the keyframe: what comes first is not decodable and is
  // dropped undecoded, as ffmpeg's -ss does. So is what comes before the first keyframe of a
  // stream that has them (a capture that starts inside a GOP): the points before its first
  // whole frame get that frame.
  const bool fromStart = batch->plan().fromStart;
  bool& keySeen = reading->keySeen;
  bool& handed = reading->handed;
  std::size_t& covered = reading->covered;
  std::int64_t& earliest = reading->earliest;
  for (;;) {
    if (handed) {
      // A batch whose decoder is about to run out is read on; else within the budget, and within
      // the window where another batch wants the reader: one whose decoder is about to run out
      // (at any cost: over the budget, that decoder may be the one this batch waits for), or,
      // within the budget and where its place is cheap to find again, a group not begun.
      bool leave = false;
      bytes_.WaitUntil([&](std::int64_t held) {
        const std::int64_t own = batch->heldBytes();
        if (queue_.Dead() || own < job_.window / 2) return true;
        const bool over = held > job_.budget;
        const bool findable = reading->lastPos >= 0 || reading->lastDts != AV_NOPTS_VALUE;
        const bool hungry = AnyHungry(left);
        leave = findable && ((over && hungry) || (own >= job_.window && reading->mayLeave &&
                                                  (hungry || (!over && orders_->Waiting()))));
        return leave || !over;
      });
      if (queue_.Dead()) return Filled::kNoDecoder;
      if (leave) {
        reading->dataEnd = dataEnd_;
        return Filled::kLeft;
      }
    }
    PacketPtr packet;
    const int rc = ReadVideoPacket(&packet);
    if (rc < 0) {
      if (!handed && !queue_.Put(batch)) return Filled::kNoDecoder;
      batch->Close(EndOf(rc));
      Renew(rc);
      return Filled::kHanded;
    }
    ++reading->read;
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    if (!keySeen) {
      if (!key) continue;
      keySeen = true;
      // The keyframe it landed on comes after the target: the frames wanted lie before it.
      const Target& first = targets[covered];
      const std::int64_t t = PacketTime(packet.get());
      if (!fromStart && !first.last && t != AV_NOPTS_VALUE && t > first.ts)
        return Filled::kLandedPast;
    }
    if (!handed) {
      if (!queue_.Put(batch)) return Filled::kNoDecoder;
      handed = true;
    }
    // Once a packet has reached every target, the frames wanted are in at the next keyframe,
    // or at a packet decoded after every frame the last target could show: its dts passes the
    // earliest time at or after that target yet read, and no later packet shows an earlier one.
    const bool past = packet->dts != AV_NOPTS_VALUE && packet->dts > earliest;
    if (covered == targets.size() && (key || past)) {
      batch->Close(BatchEnd{false, false, dataEnd_});
      return Filled::kHanded;
    }
    while (covered < targets.size() && Reaches(packet.get(), targets[covered])) ++covered;
    if (Reaches(packet.get(), targets.back()))
      earliest = std::min(earliest, PacketTime(packet.get()));
    reading->lastPos = packet->pos;
    reading->lastDts = packet->dts;
    reading->lastSize = packet->size;
    if (!batch->Add(std::move(packet))) {
      batch->Close(BatchEnd{false, false, dataEnd_});
      return Filled::kHanded;
    }
  }
}

void Reader::ReadOnce(const std::vector<Target>& targets) {
  std::shared_ptr<Batch> batch;
  bool handed = false;
  bool first = true;
  std::size_t covered = 0;  // targets before it have had a packet that reaches them
  const auto hand = [&] {
    if (!handed) handed = queue_.Put(batch);
    return handed;
  };
  for (;;) {
    PacketPtr packet;
    const int rc = ReadVideoPacket(&packet);
    if (rc < 0) {
      if (batch && hand()) batch->Close(EndOf(rc));
      return;
    }
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    const std::int64_t t = PacketTime(packet.get());
    // Nothing before a keyframe at or before the next target is needed for the target's frame:
    // what the batch held, if no target needed it, is dropped undecoded.
    // An untimed stream's frames are timed by their order from the start: one batch.
    const bool anew = first || (!job_.timeline.untimed && key &&
                                (covered == targets.size() || targets[covered].last ||
                                 (t != AV_NOPTS_VALUE && t <= targets[covered].ts)));
    first = false;
    if (anew) {
      if (batch && handed) batch->Close(BatchEnd{false, false, dataEnd_});
      batch.reset();
      if (covered == targets.size() || queue_.Dead()) return;
      BatchPlan plan;
      plan.targets.assign(targets.begin() + static_cast<std::ptrdiff_t>(covered), targets.end());
      plan.anyOwner = true;
      plan.fromStart = true;
      plan.keepLast = true;
      batch = std::make_shared<Batch>(std::move(plan), &bytes_);
      handed = false;
    }
    const std::size_t before = covered;
    while (covered < targets.size() && Reaches(packet.get(), targets[covered])) ++covered;
    // A GOP that reaches a target is decoded; one too large to hold is decoded anyway, as is one
    // that fills the budget alone: no decoder would free the room it waits for.
    const bool full = batch->addedBytes() + packet->size > std::min(kHeldBytes, job_.budget);
    if ((covered > before || full) && !hand()) return;
    WaitForRoom();
    if (queue_.Dead()) return;
    batch->Add(std::move(packet));
  }
}

}  // namespace snapshot
