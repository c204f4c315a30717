// Timestamps made continuous across a stream's discontinuities, as the ffmpeg tool makes them
// for the formats that have them (AVFMT_TS_DISCONT): a packet whose decode time runs back more
// than 0.1 s behind the last one's, or jumps either way more than 10 s from where the last one
// ended, is moved to follow on from it, and everything after it with it (HLS segments that
// restart their timestamps at each #EXT-X-DISCONTINUITY). Only for a stream read once from its
// start, where each packet follows the one before. Thread safety: one thread uses it.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace snapshot {

class TimestampContinuity {
 public:
  // frameTicks: one frame's time, for a packet that says none.
  TimestampContinuity(const AVFormatContext* input, const AVStream* stream, bool readOnce,
                      std::int64_t frameTicks);
  void Apply(AVPacket* packet);

 private:
  const bool active_;
  const std::int64_t backTicks_, jumpTicks_, frameTicks_;
  std::int64_t offset_ = 0;
  std::int64_t lastDts_ = AV_NOPTS_VALUE;
  std::int64_t nextDts_ = AV_NOPTS_VALUE;  // where the last packet ended
};

}  // namespace snapshot
