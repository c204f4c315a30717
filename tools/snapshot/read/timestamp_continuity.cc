#include "read/timestamp_continuity.h"

namespace snapshot {
namespace {

// The ffmpeg tool's: a step back past this, or a jump past its dts_delta_threshold of 10 s.
constexpr std::int64_t kBackUs = AV_TIME_BASE / 10;
constexpr std::int64_t kJumpUs = 10LL * AV_TIME_BASE;

}  // namespace

TimestampContinuity::TimestampContinuity(const AVFormatContext* input, const AVStream* stream,
                                         bool readOnce, std::int64_t frameTicks)
    : active_(readOnce && input->iformat && (input->iformat->flags & AVFMT_TS_DISCONT)),
      backTicks_(av_rescale_q(kBackUs, AV_TIME_BASE_Q, stream->time_base)),
      jumpTicks_(av_rescale_q(kJumpUs, AV_TIME_BASE_Q, stream->time_base)),
      frameTicks_(frameTicks) {}

void TimestampContinuity::Apply(AVPacket* packet) {
  if (!active_) return;
  if (packet->pts != AV_NOPTS_VALUE) packet->pts += offset_;
  if (packet->dts == AV_NOPTS_VALUE) return;
  packet->dts += offset_;
  if (nextDts_ != AV_NOPTS_VALUE) {
    const std::int64_t delta = packet->dts - nextDts_;
    if (delta < -jumpTicks_ || delta > jumpTicks_ || packet->dts + backTicks_ < lastDts_) {
      offset_ -= delta;
      packet->dts -= delta;
      if (packet->pts != AV_NOPTS_VALUE) packet->pts -= delta;
    }
  }
  lastDts_ = packet->dts;
  nextDts_ = packet->dts + (packet->duration > 0 ? packet->duration : frameTicks_);
}

}  // namespace snapshot
