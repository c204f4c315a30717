#include "decoder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "causes.h"
#include "output_file.h"

namespace snapshot {
namespace {

// Seeks back from a landing that cannot be trusted before decoding from the very start.
constexpr int kSeekAttempts = 10;
// What an input read once may hold undecoded: a GOP of 8 Mbit/s video runs to about 10 MB.
// Past it the held packets are decoded, which is slower but the same.
constexpr std::int64_t kHeldBytes = 64ll << 20;

// NextPacket's answer where a seek landed past the target.
constexpr int kLandedPast = 1;

std::int64_t PacketTime(const AVPacket* packet) {
  return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
}

}  // namespace

Decoder::Decoder(const Request& request, const OutputFolder& folder, const Timeline& timeline,
                 const KeyframeIndex& index, int threads, std::int64_t maxPixels,
                 std::vector<PointOutcome>* points)
    : request_(request),
      folder_(folder),
      timeline_(timeline),
      index_(index),
      threads_(threads),
      maxPixels_(maxPixels),
      points_(*points),
      jpeg_(timeline.orientation) {}

bool Decoder::Open(InputPtr input, const AVCodecParameters* par) {
  input_ = std::move(input);
  if (!input_) return false;
  const unsigned stream = static_cast<unsigned>(timeline_.stream);
  // Most containers name their streams in the header; the others need probing first.
  if (stream >= input_->nb_streams && !Probe(input_.get(), maxPixels_)) return false;
  if (stream >= input_->nb_streams) return false;
  AddKeyframes(index_, input_.get(), timeline_.stream);
  par_ = par;
  threaded_ = OpenCodec(threads_);
  if (!threaded_) return false;
  frame_.reset(av_frame_alloc());
  last_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  return frame_ && last_ && packet_;
}

CodecPtr Decoder::OpenCodec(int threads) {
  const AVCodec* codec = avcodec_find_decoder(par_->codec_id);
  if (!codec) return nullptr;
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context || avcodec_parameters_to_context(context.get(), par_) < 0) return nullptr;
  // Parallelism comes first from independent GOPs, which costs no CPU for threading; frame
  // threads where the plan has cores to spare.
  context->thread_count = threads;
  context->thread_type = FF_THREAD_FRAME;
  context->pkt_timebase = input_->streams[timeline_.stream]->time_base;
  context->max_pixels = maxPixels_;
  // The IDCT that is exact on every build (MPEG-4 part 2, MPEG-1/2, MJPEG, H.263): the 32-bit
  // x86 default rounds some samples differently from the 64-bit one.
  context->idct_algo = FF_IDCT_SIMPLE;
  // The decoder's error messages, from its frame threads too, reach the damage tracker.
  context->opaque = &damage_;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

void Decoder::Run(const Group& group) {
  // Frame threads hand a frame out before its errors are concealed, without saying so: the
  // last frame, which a cut file may leave without its end, comes from a single thread.
  codec_ = threaded_.get();
  if (threads_ > 1 && group.targets.back().last) {
    if (!single_) single_ = OpenCodec(1);
    if (single_) codec_ = single_.get();
  }
  if (!timeline_.seekable) {
    Decode(group, Seek{Seek::Kind::kReadOn, 0});
    return;
  }
  const bool toKey = index_.seek == KeyframeIndex::Seek::kToKeyTime ||
                     index_.seek == KeyframeIndex::Seek::kToKeyByte;
  if (toKey && group.hasKey) {
    // The group's keyframe; where the landing cannot be trusted, the keyframes before it, the
    // last time the very start.
    const Keyframe* key = KeyframeBefore(index_, group.key.ts);
    for (int attempt = 0;; ++attempt) {
      const bool fromStart = !key || attempt >= kSeekAttempts;
      const Seek seek = fromStart ? Seek{Seek::Kind::kStart, 0}
                        : index_.seek == KeyframeIndex::Seek::kToKeyByte
                            ? Seek{Seek::Kind::kByte, key->pos}
                            : Seek{Seek::Kind::kTime, key->ts};
      if (Decode(group, seek) || fromStart) return;
      key = key == &index_.keyframes.front() ? nullptr : key - 1;
    }
  }
  const Target& first = group.targets.front();
  const std::int64_t endTs = timeline_.endTs == INT64_MAX ? INT64_MAX / 2 : timeline_.endTs;
  std::int64_t seekTs = first.last ? endTs : first.ts;
  std::int64_t step = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, timeline_.timeBase);
  // A demuxer that finds its place by itself can land past the frames it was asked for (or,
  // near the end, before any keyframe): back off and try again, the last time from the start.
  for (int attempt = 0;; ++attempt) {
    const bool fromStart = attempt >= kSeekAttempts || seekTs <= timeline_.startTs;
    if (Decode(group, fromStart ? Seek{Seek::Kind::kStart, 0} : Seek{Seek::Kind::kTime, seekTs}) ||
        fromStart)
      return;
    seekTs -= step;
    step *= 2;
  }
}

bool Decoder::Decode(const Group& group, Seek seek) {
  Pass pass{group, 0, SeekTo(seek)};
  pass.keySeen = pass.fromStart;
  if (!SkipAnswered(&pass)) return true;
  for (;;) {
    const int read = NextPacket(&pass);
    if (read == kLandedPast) return false;
    if (read < 0) pass.readFailed = read != AVERROR_EOF;
    Step step = Send(&pass, read < 0);
    if (step == Step::kMore && read < 0) step = AtEnd(&pass);
    if (step == Step::kFailed) NoteFailure(pass);
    if (step != Step::kMore) return step != Step::kUntrusted;
  }
}

void Decoder::NoteFailure(const Pass& pass) {
  for (std::size_t i = pass.next; i < pass.group.targets.size(); ++i) {
    PointOutcome& point = points_[pass.group.targets[i].point];
    if (point.status == PointStatus::kNotDecoded && point.reason.empty()) point.reason = failure_;
  }
}

bool Decoder::SeekTo(Seek seek) {
  avcodec_flush_buffers(codec_);
  damage_.Reset(codec_->active_thread_type == FF_THREAD_FRAME ? codec_->thread_count : 1,
                timeline_.lossLeavesGaps ? timeline_.frameTicks : 0);
  av_frame_unref(last_.get());
  lastStandsFrom_ = INT64_MAX;
  holding_ = true;
  held_.clear();
  release_.clear();
  heldBytes_ = 0;
  switch (seek.kind) {
    case Seek::Kind::kReadOn:
      return true;
    case Seek::Kind::kTime:
      if (av_seek_frame(input_.get(), timeline_.stream, seek.at, AVSEEK_FLAG_BACKWARD) >= 0)
        return false;
      break;
    case Seek::Kind::kByte:
      if (av_seek_frame(input_.get(), timeline_.stream, seek.at, AVSEEK_FLAG_BYTE) >= 0)
        return false;
      break;
    case Seek::Kind::kStart:
      break;
  }
  avformat_seek_file(input_.get(), -1, INT64_MIN, INT64_MIN, INT64_MIN, 0);
  return true;
}

int Decoder::ReadVideoPacket(Pass* pass) {
  for (;;) {
    const int rc = av_read_frame(input_.get(), packet_.get());
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc < 0) return rc;
    if (packet_->stream_index != timeline_.stream) {
      av_packet_unref(packet_.get());
      continue;
    }
    const std::int64_t t = PacketTime(packet_.get());
    if (t != AV_NOPTS_VALUE)
      pass->dataEnd = std::max(pass->dataEnd, t + std::max<std::int64_t>(packet_->duration, 0));
    return 0;
  }
}

int Decoder::NextPacket(Pass* pass) {
  if (timeline_.seekable) {
    // A seek by time may land before the keyframe: what comes first is not decodable and is
    // dropped undecoded, as ffmpeg's -ss does.
    for (;;) {
      const int rc = ReadVideoPacket(pass);
      if (rc < 0 || pass->keySeen) return rc;
      if (packet_->flags & AV_PKT_FLAG_KEY) {
        pass->keySeen = true;
        // The keyframe it landed on comes after the target: the frames wanted lie before it.
        const Target& pending = pass->group.targets[pass->next];
        const std::int64_t t = PacketTime(packet_.get());
        if (!pending.last && t != AV_NOPTS_VALUE && t > pending.ts) {
          av_packet_unref(packet_.get());
          return kLandedPast;
        }
        return rc;
      }
      av_packet_unref(packet_.get());
    }
  }
  for (;;) {
    if (!release_.empty()) {
      av_packet_move_ref(packet_.get(), release_.front().get());
      release_.pop_front();
      return 0;
    }
    const int rc = ReadVideoPacket(pass);
    const bool end = rc < 0;
    if (end && held_.empty()) return rc;
    const Target& pending = pass->group.targets[pass->next];
    const std::int64_t t = end ? AV_NOPTS_VALUE : PacketTime(packet_.get());
    // Nothing before a keyframe at or before the target is needed for the target's frame.
    if (!end && (packet_->flags & AV_PKT_FLAG_KEY) &&
        (pending.last || (t != AV_NOPTS_VALUE && t <= pending.ts))) {
      held_.clear();
      heldBytes_ = 0;
      holding_ = true;
    }
    if (!holding_) return 0;
    if (!end) {
      heldBytes_ += packet_->size;
      held_.emplace_back(av_packet_alloc());
      if (!held_.back()) return AVERROR(ENOMEM);
      av_packet_move_ref(held_.back().get(), packet_.get());
    }
    const bool reached = !pending.last && t != AV_NOPTS_VALUE && t >= pending.ts;
    if (end || reached || heldBytes_ > kHeldBytes) {
      // Decoding starts at the held keyframe: what the decoder holds from before is not needed.
      avcodec_flush_buffers(codec_);
      holding_ = false;
      release_ = std::move(held_);
      held_.clear();
      heldBytes_ = 0;
    }
  }
}

Decoder::Step Decoder::Send(Pass* pass, bool end) {
  if (!end) {
    // A frame shown before the next target is no still; if nothing refers to it, it need not
    // be decoded. The last frame is only known at the end: decode them all.
    const Target& pending = pass->group.targets[pass->next];
    const std::int64_t t = PacketTime(packet_.get());
    codec_->skip_frame = (!pending.last && t != AV_NOPTS_VALUE && t < pending.ts)
                             ? AVDISCARD_NONREF
                             : AVDISCARD_DEFAULT;
    codec_->reordered_opaque = damage_.OnPacket(*packet_);
  }
  for (;;) {
    const int rc = avcodec_send_packet(codec_, end ? nullptr : packet_.get());
    if (rc == AVERROR(EAGAIN)) {
      // The decoder is full: its frames first, then the same packet again.
      const Step step = ReceiveFrames(pass);
      if (step == Step::kMore) continue;
      av_packet_unref(packet_.get());
      return step;
    }
    av_packet_unref(packet_.get());
    if (rc < 0 && rc != AVERROR_EOF && !Damaged(rc)) return Step::kFailed;
    return ReceiveFrames(pass);
  }
}

bool Decoder::Damaged(int rc) {
  // Memory is the one failure of the decoder's own; whatever else it returns is the data's
  // (with AV_EF_EXPLODE, damage it met and would have concealed): those frames, and the ones
  // decoded from them, give no still.
  if (rc == AVERROR(ENOMEM)) {
    failure_ = OverCeiling();
    return false;
  }
  if (rc >= 0 || rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return false;
  damage_.OnError();
  return true;
}

Decoder::Step Decoder::ReceiveFrames(Pass* pass) {
  for (;;) {
    const int rc = avcodec_receive_frame(codec_, frame_.get());
    if (rc == AVERROR(EAGAIN)) return Step::kMore;
    if (rc == AVERROR_EOF) return AtEnd(pass);
    if (Damaged(rc)) continue;
    if (rc < 0) return Step::kFailed;
    const Step step = OnFrame(pass);
    if (step != Step::kMore) return step;
  }
}

Decoder::Step Decoder::OnFrame(Pass* pass) {
  const std::vector<Target>& targets = pass->group.targets;
  const std::int64_t pts = frame_->best_effort_timestamp;
  // The seek went past the frame wanted: not to be trusted.
  if (pass->firstFrame && !pass->fromStart && !targets[pass->next].last &&
      (pts == AV_NOPTS_VALUE || pts > targets[pass->next].ts)) {
    av_frame_unref(frame_.get());
    return Step::kUntrusted;
  }
  pass->firstFrame = false;
  const std::int64_t standsFrom = damage_.StandsFrom(*frame_);
  while (pass->next < targets.size() && !targets[pass->next].last && pts != AV_NOPTS_VALUE &&
         pts >= targets[pass->next].ts) {
    Answer(frame_.get(), standsFrom, targets[pass->next]);
    ++pass->next;
  }
  // Holding a frame keeps a decoder buffer from reuse: only where the end may be met.
  if (pass->group.keepLast) {
    av_frame_unref(last_.get());
    av_frame_move_ref(last_.get(), frame_.get());
    lastStandsFrom_ = standsFrom;
  } else {
    av_frame_unref(frame_.get());
  }
  return SkipAnswered(pass) ? Step::kMore : Step::kDone;
}

Decoder::Step Decoder::AtEnd(Pass* pass) {
  const std::vector<Target>& targets = pass->group.targets;
  // A damaged file: the data stops short of what the container claims. What lies past the
  // data there is has no still.
  const bool cut =
      pass->readFailed || (timeline_.claimedEndTs != INT64_MAX && pass->dataEnd != INT64_MIN &&
                           pass->dataEnd + timeline_.frameTicks < timeline_.claimedEndTs);
  if (cut) {
    for (; pass->next < targets.size(); ++pass->next) {
      PointOutcome& point = points_[targets[pass->next].point];
      if (point.status == PointStatus::kNotDecoded) point.status = PointStatus::kPastData;
    }
    return Step::kDone;
  }
  if (!last_->data[0]) return Step::kUntrusted;
  // Whatever is still pending lies past the end: the last frame.
  for (; pass->next < targets.size(); ++pass->next)
    Answer(last_.get(), lastStandsFrom_, targets[pass->next]);
  return Step::kDone;
}

bool Decoder::SkipAnswered(Pass* pass) const {
  const std::vector<Target>& targets = pass->group.targets;
  while (pass->next < targets.size() &&
         points_[targets[pass->next].point].status != PointStatus::kNotDecoded)
    ++pass->next;
  return pass->next < targets.size();
}

void Decoder::Answer(const AVFrame* frame, std::int64_t standsFrom, const Target& target) {
  PointOutcome& point = points_[target.point];
  if (point.status != PointStatus::kNotDecoded) return;
  // The frame at the point's time may have been lost with damage before this one.
  const bool whole = standsFrom != INT64_MAX && (target.last || target.ts >= standsFrom);
  if (!whole) {
    point.status = PointStatus::kDamagedFrame;
    return;
  }
  bool encoded = true;
  const bool written =
      folder_.WriteWhole(StillName(request_.gcid, target.point), [&](std::FILE* file) {
        const bool ok = jpeg_.Write(frame, file);
        encoded = ok || std::ferror(file);  // else the disk refused it
        return ok;
      });
  if (written) {
    point.status = PointStatus::kWritten;
    const std::int64_t pts = frame->best_effort_timestamp;
    point.frameSeconds = pts == AV_NOPTS_VALUE
                             ? 0
                             : pts * av_q2d(timeline_.timeBase) -
                                   static_cast<double>(timeline_.startUs) / AV_TIME_BASE;
  } else if (encoded) {
    point.status = PointStatus::kNotWritten;
  }
}

}  // namespace snapshot
