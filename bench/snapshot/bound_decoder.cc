// The CPU bound for accurate stills: one thread, one decoder, seeking only when the next
// point lies beyond the current GOP, and skipping non-reference frames before each target.
// Decodes only (no conversion or JPEG). Usage: bound_decoder FILE SECONDS...
// Prints the number of frames decoded and the pts of each still's frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE SECONDS...\n", argv[0]);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, argv[1], nullptr, nullptr) < 0 ||
      avformat_find_stream_info(fmt, nullptr) < 0)
    return 1;
  const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (si < 0) return 1;
  AVStream* st = fmt->streams[si];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, st->codecpar);
  dec->thread_count = 1;
  if (avcodec_open2(dec, codec, nullptr) < 0) return 1;

  std::vector<std::int64_t> targets;
  const std::int64_t start = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;
  for (int i = 2; i < argc; ++i) {
    const double s = std::max(0.0, std::atof(argv[i]));
    targets.push_back(av_rescale_q(start + std::llround(s * 1e6), AV_TIME_BASE_Q, st->time_base));
  }
  std::sort(targets.begin(), targets.end());

  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  long decoded = 0;
  std::int64_t currentKey = INT64_MIN;
  std::int64_t lastPts = INT64_MIN;
  for (std::int64_t t : targets) {
    const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(st, t, AVSEEK_FLAG_BACKWARD);
    const std::int64_t key = e ? e->timestamp : INT64_MIN;
    if (key != currentKey || lastPts > t) {
      av_seek_frame(fmt, si, t, AVSEEK_FLAG_BACKWARD);
      avcodec_flush_buffers(dec);
      currentKey = key;
      lastPts = INT64_MIN;
    }
    // The frame already decoded may be the one (two points in one frame).
    bool found = lastPts >= t;
    while (!found) {
      if (av_read_frame(fmt, pkt) < 0) {
        avcodec_send_packet(dec, nullptr);
      } else if (pkt->stream_index != si) {
        av_packet_unref(pkt);
        continue;
      } else {
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        dec->skip_frame = ts < t ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
      }
      int rc;
      while ((rc = avcodec_receive_frame(dec, frame)) >= 0) {
        ++decoded;
        lastPts = frame->best_effort_timestamp;
        av_frame_unref(frame);
        if (lastPts >= t) {
          found = true;
          break;
        }
      }
      if (rc == AVERROR_EOF) break;
    }
    std::printf("still %lld\n", static_cast<long long>(lastPts));
  }
  std::printf("decoded %ld frames\n", decoded);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return 0;
}
