#include "input/stream_end.h"

#include <algorithm>

extern "C" {
#include <libavutil/avstring.h>
}

#include "bounds.h"

namespace snapshot {
namespace {

// FFmpeg's demuxers of raw elementary video streams.
constexpr char kRawVideoFormats[] = "h264,hevc,mpegvideo,m4v";
// ISO BMFF writes a duration it cannot know as all ones (32 bits in a version 0 box).
constexpr std::int64_t kUnknownDuration = 0xFFFFFFFFll;

}  // namespace

bool Untimed(const AVFormatContext* input) {
  return input->iformat && av_match_list(input->iformat->name, kRawVideoFormats, ',') > 0;
}

bool DurationGuessed(const AVFormatContext* input, const AVStream* stream) {
  return Untimed(input) || DurationMs(input, stream) < 0 ||
         input->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE ||
         stream->duration == kUnknownDuration;
}

std::int32_t ReadDurationMs(const Source& source, const AVFormatContext* probed, int stream) {
  InputPtr scan = OpenDemuxer(source);
  PacketPtr pkt(av_packet_alloc());
  if (!scan || !pkt || scan->iformat != probed->iformat) return -1;
  if (!HasStream(scan.get(), stream, kProbeMaxPixels)) return -1;
  for (unsigned i = 0; i < scan->nb_streams; ++i)
    if (static_cast<int>(i) != stream) scan->streams[i]->discard = AVDISCARD_ALL;
  const AVStream* st = scan->streams[stream];
  const AVRational frame = av_inv_q(FrameRate(st));
  const bool untimed = Untimed(probed);
  std::int64_t bytes = 0, packets = 0, last = INT64_MIN;
  while (bytes < kScanBytes && av_read_frame(scan.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == stream) {
      bytes += pkt->size;
      ++packets;
      const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      // A packet without a duration lasts one frame.
      if (t != AV_NOPTS_VALUE)
        last = std::max(
            last, t + (pkt->duration > 0 ? pkt->duration : av_rescale_q(1, frame, st->time_base)));
    }
    av_packet_unref(pkt.get());
  }
  std::int64_t us = -1000;
  if (untimed && packets > 0) {
    us = av_rescale_q(packets, frame, AV_TIME_BASE_Q);
  } else if (last != INT64_MIN) {
    const std::int64_t startUs = probed->start_time != AV_NOPTS_VALUE ? probed->start_time : 0;
    us = av_rescale_q(last, st->time_base, AV_TIME_BASE_Q) - startUs;
  }
  return us < 0 ? -1 : static_cast<std::int32_t>(std::min<std::int64_t>(us / 1000, INT32_MAX));
}

}  // namespace snapshot
