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

// Another demuxer of the same local file, as the input was opened; null if it cannot be had.
AVFormatContext* OpenLocal(const AVFormatContext* fmt, int stream, const std::string& url) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* other = nullptr;
  const int rc = avformat_open_input(&other, url.c_str(), fmt->iformat, &options);
  av_dict_free(&options);
  if (rc < 0) return nullptr;
  if (static_cast<unsigned>(stream) >= other->nb_streams) avformat_find_stream_info(other, nullptr);
  if (static_cast<unsigned>(stream) < other->nb_streams) return other;
  avformat_close_input(&other);
  return nullptr;
}

// The next packet of the stream; false at the end.
bool ReadPacket(AVFormatContext* fmt, int stream, AVPacket* pkt) {
  for (;;) {
    if (av_read_frame(fmt, pkt) < 0) return false;
    if (pkt->stream_index == stream) return true;
    av_packet_unref(pkt);
  }
}

// The stream's keyframes, read from a demuxer of its own so that fmt's position and index stay
// as they are. Packets only: the parser marks the keyframes, nothing is decoded.
std::vector<Keyframe> ScanKeyframes(const AVFormatContext* fmt, int stream,
                                    const std::string& url) {
  std::vector<Keyframe> keyframes;
  AVFormatContext* scan = OpenLocal(fmt, stream, url);
  AVPacket* pkt = av_packet_alloc();
  if (scan && pkt) {
    for (unsigned i = 0; i < scan->nb_streams; ++i)
      if (static_cast<int>(i) != stream) scan->streams[i]->discard = AVDISCARD_ALL;
    std::int64_t bytes = 0;
    while (bytes < kScanBytes && ReadPacket(scan, stream, pkt)) {
      bytes += pkt->size;
      if ((pkt->flags & AV_PKT_FLAG_KEY) && pkt->pos >= 0 && pkt->pts != AV_NOPTS_VALUE)
        keyframes.push_back(Keyframe{pkt->pos, pkt->pts});
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  avformat_close_input(&scan);
  return keyframes;
}

// Whether a demuxer given these keyframes lands on one when asked for its time: one that
// searches by timestamps (MPEG-TS) does; one that wants its own kind of position (Matroska
// without cues, which seeks to clusters) does not, and keeps its own ways.
bool LandsOnKeyframe(const AVFormatContext* fmt, int stream, const std::string& url,
                     const std::vector<Keyframe>& keyframes) {
  AVFormatContext* other = OpenLocal(fmt, stream, url);
  AVPacket* pkt = av_packet_alloc();
  const Keyframe& k = keyframes[keyframes.size() / 2];
  bool lands = false;
  if (other && pkt) {
    AddKeyframes(keyframes, other, stream);
    lands = av_seek_frame(other, stream, k.ts, AVSEEK_FLAG_BACKWARD) >= 0 &&
            ReadPacket(other, stream, pkt) && pkt->pts == k.ts && (pkt->flags & AV_PKT_FLAG_KEY);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&other);
  return lands;
}

}  // namespace

std::vector<Keyframe> CompleteKeyframeIndex(AVFormatContext* fmt, int stream,
                                            const std::string& url) {
  AVStream* st = fmt->streams[stream];
  if (avformat_index_get_entries_count(st) > 1) return {};
  std::vector<Keyframe> keyframes;
  if (LocalSeekableFile(fmt, url)) keyframes = ScanKeyframes(fmt, stream, url);
  if (keyframes.size() > 1 && LandsOnKeyframe(fmt, stream, url, keyframes)) {
    AddKeyframes(keyframes, fmt, stream);
    return keyframes;
  }
  // An input that cannot seek is read once from the start: no seek may move it.
  if (!fmt->pb || !(fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)) return {};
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
