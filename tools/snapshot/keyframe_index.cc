#include "keyframe_index.h"

#include <cstring>

namespace snapshot {
namespace {

// The scan reads at most this much of the file (page-cache speed is about 1 GiB/s); past it
// the keyframes found so far stand and the rest of the file is one group, as without a scan.
constexpr std::int64_t kScanBytes = 1ll << 30;

bool LocalSeekableFile(const AVFormatContext* fmt, const std::string& url) {
  const char* protocol = avio_find_protocol_name(url.c_str());
  return protocol && std::strcmp(protocol, "file") == 0 && fmt->pb &&
         (fmt->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

// The stream's keyframes, read from a demuxer of its own so that fmt's position and index stay
// as they are. Packets only: the parser marks the keyframes, nothing is decoded.
std::vector<Keyframe> ScanKeyframes(const AVFormatContext* fmt, int stream,
                                    const std::string& url) {
  std::vector<Keyframe> keyframes;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* scan = nullptr;
  const int rc = avformat_open_input(&scan, url.c_str(), fmt->iformat, &options);
  av_dict_free(&options);
  if (rc < 0) return keyframes;
  if (static_cast<unsigned>(stream) >= scan->nb_streams) avformat_find_stream_info(scan, nullptr);
  if (static_cast<unsigned>(stream) < scan->nb_streams) {
    for (unsigned i = 0; i < scan->nb_streams; ++i)
      if (static_cast<int>(i) != stream) scan->streams[i]->discard = AVDISCARD_ALL;
    AVPacket* pkt = av_packet_alloc();
    std::int64_t bytes = 0;
    while (pkt && bytes < kScanBytes && av_read_frame(scan, pkt) >= 0) {
      bytes += pkt->size;
      if (pkt->stream_index == stream && (pkt->flags & AV_PKT_FLAG_KEY) && pkt->pos >= 0 &&
          pkt->pts != AV_NOPTS_VALUE)
        keyframes.push_back(Keyframe{pkt->pos, pkt->pts});
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&scan);
  return keyframes;
}

}  // namespace

std::vector<Keyframe> CompleteKeyframeIndex(AVFormatContext* fmt, int stream,
                                            const std::string& url) {
  AVStream* st = fmt->streams[stream];
  if (avformat_index_get_entries_count(st) > 1) return {};
  std::vector<Keyframe> keyframes;
  if (LocalSeekableFile(fmt, url)) keyframes = ScanKeyframes(fmt, stream, url);
  if (keyframes.size() > 1) {
    AddKeyframes(keyframes, fmt, stream);
    return keyframes;
  }
  const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  av_seek_frame(fmt, stream, start, AVSEEK_FLAG_BACKWARD);
  return {};
}

void AddKeyframes(const std::vector<Keyframe>& keyframes, AVFormatContext* fmt, int stream) {
  if (static_cast<unsigned>(stream) >= fmt->nb_streams) return;
  for (const Keyframe& k : keyframes)
    av_add_index_entry(fmt->streams[stream], k.pos, k.ts, 0, 0, AVINDEX_KEYFRAME);
}

}  // namespace snapshot
