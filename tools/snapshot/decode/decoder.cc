#include "decode/decoder.h"

#include <algorithm>
#include <cstring>

#include "outcome/causes.h"

namespace snapshot {
namespace {

// A container's end may lie past the end of its data read off the packets by a frame or so (an
// audio packet without a duration, a "frame rate" that is the time base's); data that stops
// less than this short of it is not cut.
constexpr std::int64_t kCutSlackUs = 100000;

std::int64_t PacketTime(const AVPacket* packet) {
  return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
}

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// What a message of the codec says of the data; false for nothing. The words are FFmpeg 5.1's
// (h264_slice.c, h264_refs.c).
bool Meaning(int level, const char* format, DamageTracker::Logged* what) {
  if (!format) return false;
  // H.264's frame numbers skip: frames are missing before this one (logged as debugging).
  if (StartsWith(format, "Frame num gap")) {
    *what = DamageTracker::Logged::kFramesMissing;
    return true;
  }
  if (level > AV_LOG_ERROR) return false;
  // "mmco: unref short failure", "number of reference frames (%d+%d) exceeds max (%d; ...)".
  *what = StartsWith(format, "mmco: unref") || StartsWith(format, "number of reference frames")
              ? DamageTracker::Logged::kUnheldReference
              : DamageTracker::Logged::kDamage;
  return true;
}

}  // namespace

void Decoder::CodecLog::OnLog(void* object, int level, const char* format, va_list) {
  DamageTracker::Logged what;
  // The logging context is the codec's or a frame thread's, which was handed the place of the
  // packet it decodes with it.
  if (Meaning(level, format, &what))
    damage_.OnLogged(static_cast<AVCodecContext*>(object)->reordered_opaque, what);
}

Decoder::Decoder(const Timeline& timeline, AVRational packetTimeBase, int threads,
                 std::int64_t maxPixels, Verdicts* verdicts, FrameSink* sink)
    : timeline_(timeline),
      packetTimeBase_(packetTimeBase),
      threads_(threads),
      maxPixels_(maxPixels),
      verdicts_(*verdicts),
      sink_(*sink) {}

bool Decoder::Open(const AVCodecParameters* par) {
  par_ = par;
  threaded_ = OpenCodec(threads_);
  if (!threaded_) return false;
  frame_.reset(av_frame_alloc());
  last_.reset(av_frame_alloc());
  return frame_ && last_;
}

bool Decoder::Widen(int threads) {
  // The old codec's pictures go first: the two are never held together.
  threaded_.reset();
  single_.reset();
  threaded_ = OpenCodec(threads);
  if (!threaded_) return false;  // the next batch opens one on the threads it had
  threads_ = threads;
  return true;
}

void Decoder::Release() {
  threaded_.reset();
  single_.reset();
  av_frame_unref(last_.get());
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
  context->pkt_timebase = packetTimeBase_;
  context->max_pixels = maxPixels_;
  // The IDCT that is exact on every build (MPEG-4 part 2, MPEG-1/2, MJPEG, H.263): the 32-bit
  // x86 default rounds some samples differently from the 64-bit one.
  context->idct_algo = FF_IDCT_SIMPLE;
  // The codec's error messages, from its frame threads too, reach the damage tracker.
  context->opaque = &codecLog_;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

bool Decoder::Decode(Batch* batch) {
  const BatchPlan& plan = batch->plan();
  if (!threaded_ && !(threaded_ = OpenCodec(threads_))) {
    Pass pass{*batch, plan.targets};
    failure_ = OverCeiling();
    GiveFailure(&pass);
    batch->GiveUp();
    return true;
  }
  // Frame threads hand a frame out before its errors are concealed, without saying so: the
  // last frame, which a cut file may leave without its end, comes from a single thread.
  codec_ = threaded_.get();
  if (threads_ > 1 && plan.targets.back().last) {
    if (!single_) single_ = OpenCodec(1);
    if (single_) codec_ = single_.get();
  }
  avcodec_flush_buffers(codec_);
  damage_.Reset(codec_->active_thread_type == FF_THREAD_FRAME ? codec_->thread_count : 1);
  fed_ = false;
  av_frame_unref(last_.get());
  Pass pass{*batch, plan.targets};
  Step step = SkipAnswered(&pass) ? Step::kMore : Step::kDone;
  while (step == Step::kMore) {
    PacketPtr packet = batch->Next();
    step = Send(&pass, packet.get());
    if (step == Step::kMore && !packet) step = AtEnd(&pass);
  }
  if (step == Step::kDone && !pass.held.empty()) {
    Drain();
    AnswerHeld(&pass, true);
  }
  if (step == Step::kFailed) GiveFailure(&pass);
  batch->GiveUp();
  return step != Step::kUntrusted;
}

Decoder::Step Decoder::Send(Pass* pass, AVPacket* packet) {
  if (packet) {
    // A sample of common encryption (an MP4's CENC), which the demuxer passes on encrypted with
    // the key's id beside it: the codec would take it for damage, or for a picture of noise.
    if (av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, nullptr)) {
      failure_ = UndecodableFrames(true);
      return Step::kFailed;
    }
    // A frame shown before the next target is no still; if nothing refers to it, it need not
    // be decoded. The last frame is only known at the end: decode them all.
    const Target& pending = pass->targets[pass->next];
    const std::int64_t t = PacketTime(packet);
    codec_->skip_frame = (!pending.last && t != AV_NOPTS_VALUE && t < pending.ts)
                             ? AVDISCARD_NONREF
                             : AVDISCARD_DEFAULT;
    codec_->reordered_opaque = damage_.OnPacket(*packet);
    fed_ = true;
  }
  for (;;) {
    const int rc = avcodec_send_packet(codec_, packet);
    if (rc == AVERROR(EAGAIN)) {
      // The codec is full: its frames first, then the same packet again.
      const Step step = ReceiveFrames(pass);
      if (step == Step::kMore) continue;
      return step;
    }
    if (rc < 0 && rc != AVERROR_EOF && !Damaged(rc)) return Step::kFailed;
    return ReceiveFrames(pass);
  }
}

bool Decoder::Damaged(int rc) {
  // Memory is the one failure of the codec's own; whatever else it returns is the data's:
  // those frames, and the ones decoded from them, give no still.
  if (rc == AVERROR(ENOMEM)) {
    failure_ = OverCeiling();
    return false;
  }
  if (rc >= 0 || rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return false;
  damage_.OnError();
  return true;
}

void Decoder::GiveFailure(Pass* pass) {
  for (const Held& h : pass->held)
    for (const Target* target : h.targets)
      if (verdicts_.Reach(target->point))
        verdicts_.Give(target->point, PointStatus::kNotDecoded, 0, failure_);
  pass->held.clear();
  for (; pass->next < pass->targets.size(); ++pass->next) {
    const std::size_t point = pass->targets[pass->next].point;
    if (verdicts_.Reach(point)) verdicts_.Give(point, PointStatus::kNotDecoded, 0, failure_);
  }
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
  const std::vector<Target>& targets = pass->targets;
  // An untimed stream's frame without a time comes a frame after the one before.
  if (timeline_.untimed && frame_->best_effort_timestamp == AV_NOPTS_VALUE)
    frame_->best_effort_timestamp = pass->lastShown == AV_NOPTS_VALUE
                                        ? timeline_.startTs
                                        : pass->lastShown + timeline_.frameTicks;
  pass->lastShown = frame_->best_effort_timestamp;
  const std::int64_t pts = frame_->best_effort_timestamp;
  // The seek went past the frame wanted: not to be trusted.
  if (pass->firstFrame && !pass->batch.plan().fromStart && !targets[pass->next].last &&
      (pts == AV_NOPTS_VALUE || pts > targets[pass->next].ts)) {
    av_frame_unref(frame_.get());
    return Step::kUntrusted;
  }
  pass->firstFrame = false;
  damage_.OnFrameOut(*frame_);
  // The frame at a point may have been dropped as not whole from where the decode began (an
  // open GOP): the frames before may make it whole.
  if (!pass->batch.plan().fromStart && pass->next < targets.size() && !targets[pass->next].last &&
      pts != AV_NOPTS_VALUE && pts >= targets[pass->next].ts &&
      damage_.Dropped(targets[pass->next].ts, pts)) {
    av_frame_unref(frame_.get());
    return Step::kUntrusted;
  }
  Held at;
  while (pass->next < targets.size() && !targets[pass->next].last && pts != AV_NOPTS_VALUE &&
         pts >= targets[pass->next].ts)
    at.targets.push_back(&targets[pass->next++]);
  // A frame at points is judged once no packet decoded before it can still come out flagged;
  // until then it is held (a B-frame shown before the P-frame it refers to, say).
  if (!at.targets.empty()) {
    if (pass->held.empty() && damage_.Judgeable(*frame_)) {
      for (const Target* target : at.targets) Answer(frame_.get(), *target);
    } else {
      at.frame.reset(av_frame_clone(frame_.get()));
      pass->held.push_back(std::move(at));
    }
  }
  AnswerHeld(pass, false);
  // Holding a frame keeps a codec buffer from reuse: only where the end may be met.
  if (pass->batch.plan().keepLast) {
    av_frame_unref(last_.get());
    av_frame_move_ref(last_.get(), frame_.get());
  } else {
    av_frame_unref(frame_.get());
  }
  return SkipAnswered(pass) ? Step::kMore : Step::kDone;
}

void Decoder::AnswerHeld(Pass* pass, bool allOut) {
  while (!pass->held.empty()) {
    Held& h = pass->held.front();
    if (h.frame && !allOut && !damage_.Judgeable(*h.frame)) return;
    // A frame that could not be kept (no memory) is no still.
    for (const Target* target : h.targets) {
      if (h.frame)
        Answer(h.frame.get(), *target);
      else if (verdicts_.Reach(target->point))
        verdicts_.Give(target->point, PointStatus::kNotDecoded, 0, OverCeiling());
    }
    pass->held.pop_front();
  }
}

bool Decoder::Drain() {
  bool out = false;
  int rc;
  while ((rc = avcodec_send_packet(codec_, nullptr)) == AVERROR(EAGAIN)) {
    if (avcodec_receive_frame(codec_, frame_.get()) < 0) return out;
    out = true;
    damage_.OnFrameOut(*frame_);
    av_frame_unref(frame_.get());
  }
  if (rc < 0 && rc != AVERROR_EOF) Damaged(rc);
  for (;;) {
    rc = avcodec_receive_frame(codec_, frame_.get());
    if (rc == AVERROR_EOF) return out;
    if (Damaged(rc)) continue;
    if (rc < 0) return out;
    out = true;
    damage_.OnFrameOut(*frame_);
    av_frame_unref(frame_.get());
  }
}

Decoder::Step Decoder::AtEnd(Pass* pass) {
  const BatchEnd end = pass->batch.end();
  if (end.lost) return Step::kUntrusted;
  // Its data (an encrypted stream's may not even reach the codec) and not one frame of it, the
  // decoder holding none back: read from the stream's start, it cannot read the data; from a
  // seek, it may want what lies before (an open GOP).
  if (pass->firstFrame && (fed_ || timeline_.encrypted) && !Drain()) {
    if (!pass->batch.plan().fromStart) return Step::kUntrusted;
    failure_ = UndecodableFrames(timeline_.encrypted);
    return Step::kFailed;
  }
  // A keyframe past the points ended the batch: what is left stays pending.
  if (!end.streamEnd) return Step::kDone;
  if (end.outOfMemory) {
    failure_ = OverCeiling();
    return Step::kFailed;
  }
  const std::vector<Target>& targets = pass->targets;
  // A damaged file: the data stops short of what the container claims. What lies past the
  // data there is has no still.
  const std::int64_t slack =
      std::max(timeline_.frameTicks, av_rescale_q(kCutSlackUs, AV_TIME_BASE_Q, timeline_.timeBase));
  const bool cut =
      end.readFailed || (timeline_.claimedEndTs != INT64_MAX && end.dataEnd != INT64_MIN &&
                         end.dataEnd + slack < timeline_.claimedEndTs);
  if (cut) {
    for (; pass->next < targets.size(); ++pass->next)
      if (verdicts_.Reach(targets[pass->next].point))
        verdicts_.Give(targets[pass->next].point, PointStatus::kPastData);
    return Step::kDone;
  }
  // Every frame is out.
  AnswerHeld(pass, true);
  if (!last_->data[0]) return Step::kUntrusted;
  // So may the last frame be, dropped after the one kept.
  if (!pass->batch.plan().fromStart && last_->best_effort_timestamp != AV_NOPTS_VALUE &&
      damage_.Dropped(last_->best_effort_timestamp + 1, INT64_MAX))
    return Step::kUntrusted;
  // Whatever is still pending lies past the end: the last frame.
  for (; pass->next < targets.size(); ++pass->next) Answer(last_.get(), targets[pass->next]);
  return Step::kDone;
}

bool Decoder::SkipAnswered(Pass* pass) const {
  const std::vector<Target>& targets = pass->targets;
  while (pass->next < targets.size() && verdicts_.Reached(targets[pass->next].point)) ++pass->next;
  return pass->next < targets.size();
}

void Decoder::Answer(const AVFrame* frame, const Target& target) {
  if (!verdicts_.Reach(target.point)) return;
  const std::int64_t standsFrom = damage_.StandsFrom(*frame);
  // The frame at the point's time may have been lost with damage before this one.
  const bool whole = standsFrom != INT64_MAX && (target.last || target.ts >= standsFrom);
  if (!whole) {
    verdicts_.Give(target.point, PointStatus::kDamagedFrame);
    return;
  }
  sink_.Take(frame, target.point);
}

}  // namespace snapshot
