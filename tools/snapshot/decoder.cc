#include "decoder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "output_file.h"

namespace snapshot {
namespace {

// Read on from where the demuxer is, without a seek: an input that cannot seek.
constexpr std::int64_t kReadOn = INT64_MAX;

}  // namespace

Decoder::Decoder(const Request& request, const Timeline& timeline, int threads,
                 std::int64_t maxPixels)
    : request_(request),
      timeline_(timeline),
      threads_(threads),
      maxPixels_(maxPixels),
      jpeg_(timeline.orientation) {}

bool Decoder::Open(InputPtr input, const AVCodecParameters* par) {
  input_ = std::move(input);
  if (!input_) return false;
  const unsigned stream = static_cast<unsigned>(timeline_.stream);
  // Most containers name their streams in the header; the others need probing first.
  if (stream >= input_->nb_streams && !Probe(input_.get(), maxPixels_)) return false;
  if (stream >= input_->nb_streams) return false;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return false;
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_ || avcodec_parameters_to_context(codec_.get(), par) < 0) return false;
  // Parallelism comes first from independent GOPs, which costs no CPU for threading; frame
  // threads where the plan has cores to spare.
  codec_->thread_count = threads_;
  codec_->thread_type = FF_THREAD_FRAME;
  codec_->pkt_timebase = input_->streams[stream]->time_base;
  codec_->max_pixels = maxPixels_;
  // The IDCT that is exact on every build (MPEG-4 part 2, MPEG-1/2, MJPEG, H.263): the 32-bit
  // x86 default rounds some samples differently from the 64-bit one.
  codec_->idct_algo = FF_IDCT_SIMPLE;
  if (avcodec_open2(codec_.get(), codec, nullptr) < 0) return false;
  frame_.reset(av_frame_alloc());
  last_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  return frame_ && last_ && packet_;
}

void Decoder::Run(Group* group) {
  if (!timeline_.seekable) {
    Decode(group, kReadOn);
    return;
  }
  const Target* first = group->targets.front();
  const std::int64_t endTs = timeline_.endTs == INT64_MAX ? INT64_MAX / 2 : timeline_.endTs;
  // A demuxer that finds its place by reading timestamps (MPEG-TS) lands on the keyframe only
  // when asked for its own time; one with an index of its own, when asked for the target's.
  std::int64_t seekTs = first->last                                      ? endTs
                        : timeline_.seekToKey && first->key != INT64_MIN ? first->key
                                                                         : first->ts;
  std::int64_t step = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, timeline_.timeBase);
  // A demuxer without an index can land past the frames it was asked for (or, near the end,
  // before any keyframe): back off and try again, the last time from the very start.
  for (int attempt = 0;; ++attempt) {
    const bool fromStart = attempt >= 10 || seekTs <= timeline_.startTs;
    if (Decode(group, fromStart ? INT64_MIN : seekTs) || fromStart) return;
    seekTs -= step;
    step *= 2;
  }
}

bool Decoder::SeekTo(std::int64_t seekTs) {
  avcodec_flush_buffers(codec_.get());
  av_frame_unref(last_.get());
  if (seekTs == kReadOn) return true;
  if (seekTs != INT64_MIN &&
      av_seek_frame(input_.get(), timeline_.stream, seekTs, AVSEEK_FLAG_BACKWARD) >= 0)
    return false;
  avformat_seek_file(input_.get(), -1, INT64_MIN, INT64_MIN, INT64_MIN, 0);
  return true;
}

bool Decoder::Decode(Group* group, std::int64_t seekTs) {
  Pass pass{group->targets, 0, SeekTo(seekTs)};
  while (pass.next < pass.targets.size() && pass.targets[pass.next]->done) ++pass.next;
  while (pass.next < pass.targets.size()) {
    if (!pass.draining) Feed(&pass);
    const Step step = Receive(group, &pass);
    if (step != Step::kMore) return step == Step::kDone;
  }
  return true;
}

void Decoder::Feed(Pass* pass) {
  AVPacket* packet = packet_.get();
  const int rc = av_read_frame(input_.get(), packet);
  if (rc == AVERROR(EAGAIN)) return;
  if (rc < 0) {
    pass->draining = true;
    pass->readFailed = rc != AVERROR_EOF;
    avcodec_send_packet(codec_.get(), nullptr);
    return;
  }
  if (packet->stream_index != timeline_.stream) {
    av_packet_unref(packet);
    return;
  }
  const std::int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
  if (t != AV_NOPTS_VALUE)
    pass->dataEnd = std::max(pass->dataEnd, t + std::max<std::int64_t>(packet->duration, 0));
  // A frame shown before the next target is no still; if nothing refers to it, it need not be
  // decoded. The last frame is only known at the end: decode them all.
  const Target* pending = pass->targets[pass->next];
  codec_->skip_frame = (!pending->last && t != AV_NOPTS_VALUE && t < pending->ts)
                           ? AVDISCARD_NONREF
                           : AVDISCARD_DEFAULT;
  const int sent = avcodec_send_packet(codec_.get(), packet);
  av_packet_unref(packet);
  if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
    pass->draining = true;
    avcodec_send_packet(codec_.get(), nullptr);
  }
}

Decoder::Step Decoder::Receive(Group* group, Pass* pass) {
  std::vector<Target*>& targets = pass->targets;
  for (;;) {
    const int rc = avcodec_receive_frame(codec_.get(), frame_.get());
    if (rc == AVERROR_EOF) return AtEnd(pass);
    if (rc < 0) return Step::kMore;
    const std::int64_t pts = frame_->best_effort_timestamp;
    // The seek went past the frame wanted: not to be trusted.
    if (pass->firstFrame && !pass->fromStart && !targets[pass->next]->last &&
        (pts == AV_NOPTS_VALUE || pts > targets[pass->next]->ts))
      return Step::kUntrusted;
    pass->firstFrame = false;
    while (pass->next < targets.size() && !targets[pass->next]->last && pts != AV_NOPTS_VALUE &&
           pts >= targets[pass->next]->ts)
      Emit(frame_.get(), targets[pass->next++]);
    // Holding a frame keeps a decoder buffer from reuse: only where the end may be met.
    if (group->keepLast) {
      av_frame_unref(last_.get());
      av_frame_move_ref(last_.get(), frame_.get());
    } else {
      av_frame_unref(frame_.get());
    }
    if (pass->next >= targets.size()) return Step::kDone;
  }
}

Decoder::Step Decoder::AtEnd(Pass* pass) {
  // A damaged file: the data stops short of what the container claims. What lies past the
  // data there is has no still.
  const bool cut =
      pass->readFailed || (timeline_.claimedEndTs != INT64_MAX && pass->dataEnd != INT64_MIN &&
                           pass->dataEnd + timeline_.frameTicks < timeline_.claimedEndTs);
  if (cut) {
    for (std::size_t i = pass->next; i < pass->targets.size(); ++i)
      pass->targets[i]->pastData = true;
    return Step::kDone;
  }
  if (!last_->data[0]) return Step::kUntrusted;
  // Whatever is still pending lies past the end: the last frame.
  for (; pass->next < pass->targets.size(); ++pass->next)
    Emit(last_.get(), pass->targets[pass->next]);
  return Step::kDone;
}

void Decoder::Emit(const AVFrame* frame, Target* target) {
  if (target->done) return;
  bool encoded = true;
  const bool written =
      WriteWhole(request_.path, StillName(request_.gcid, target->index), [&](std::FILE* file) {
        const bool ok = jpeg_.Write(frame, file);
        encoded = ok || std::ferror(file);  // else the disk refused it
        return ok;
      });
  if (written) {
    target->done = true;
    const std::int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE)
      target->frameSeconds =
          (av_rescale_q(pts, timeline_.timeBase, AV_TIME_BASE_Q) - timeline_.startUs) / 1e6;
  } else if (encoded) {
    target->writeFailed = true;
  }
}

}  // namespace snapshot
