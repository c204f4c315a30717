#include "input/keyframe_index.h"

#include <algorithm>

#include "bounds.h"

namespace snapshot {
namespace {

// The keyframe entries of the demuxer's own index for the stream.
std::vector<Keyframe> OwnKeyframes(const AVStream* st) {
  std::vector<Keyframe> keyframes;
  const int entries = avformat_index_get_entries_count(st);
  keyframes.reserve(static_cast<std::size_t>(std::max(entries, 0)));
  for (int i = 0; i < entries; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(st), i);
    if (e && (e->flags & AVINDEX_KEYFRAME)) keyframes.push_back(Keyframe{e->pos, e->timestamp});
  }
  return keyframes;
}

// The next packet of the stream; false at the end.
bool ReadPacket(AVFormatContext* fmt, int stream, AVPacket* pkt) {
  for (;;) {
    if (av_read_frame(fmt, pkt) < 0) return false;
    if (pkt->stream_index == stream) return true;
    av_packet_unref(pkt);
  }
}

// Reads the stream's packets (the parser marks the keyframes, nothing is decoded) on a demuxer
// of its own. A demuxer that indexes what it reads (Matroska: its clusters) is then sought by
// its own index; the others by the keyframe packets' byte positions.
KeyframeIndex ScanKeyframes(const Source& source, const AVInputFormat* format, int stream) {
  KeyframeIndex index;
  InputPtr scan = OpenDemuxer(source);
  PacketPtr pkt(av_packet_alloc());
  if (!scan || !pkt || scan->iformat != format) return index;
  if (!HasStream(scan.get(), stream, kProbeMaxPixels)) return index;
  for (unsigned i = 0; i < scan->nb_streams; ++i)
    if (static_cast<int>(i) != stream) scan->streams[i]->discard = AVDISCARD_ALL;
  std::vector<Keyframe> packets;
  std::int64_t bytes = 0;
  while (bytes < kScanBytes && ReadPacket(scan.get(), stream, pkt.get())) {
    bytes += pkt->size;
    if ((pkt->flags & AV_PKT_FLAG_KEY) && pkt->pos >= 0 && pkt->pts != AV_NOPTS_VALUE)
      packets.push_back(Keyframe{pkt->pos, pkt->pts});
    av_packet_unref(pkt.get());
  }
  std::vector<Keyframe> own = OwnKeyframes(scan->streams[stream]);
  if (own.size() > 1) {
    index.strategy = KeyframeIndex::Strategy::kToKeyTime;
    index.keyframes = std::move(own);
  } else if (packets.size() > 1 && (format->read_seek || format->read_seek2)) {
    // A demuxer with a seek of its own (DV, Y4M, WTV) counts its frames from where it seeks:
    // moved by bytes under it, it reads the wrong frames or none.
    index.strategy = KeyframeIndex::Strategy::kToKeyTime;
    index.keyframes = std::move(packets);
  } else if (!packets.empty() && !format->read_seek && !format->read_seek2 &&
             !(format->flags & AVFMT_NO_BYTE_SEEK)) {
    // One keyframe found is worth keeping too: what comes before it (a capture that starts
    // inside a GOP) is not decoded.
    index.strategy = KeyframeIndex::Strategy::kToKeyByte;
    index.keyframes = std::move(packets);
  }
  std::stable_sort(index.keyframes.begin(), index.keyframes.end(),
                   [](const Keyframe& a, const Keyframe& b) { return a.ts < b.ts; });
  return index;
}

// Whether the demuxer's index lists the whole stream: one that it builds as it reads
// (Matroska's clusters) lists only what it has read so far. A network input's stands as it is.
bool Complete(const std::vector<Keyframe>& keyframes, const AVFormatContext* fmt) {
  if (keyframes.size() < 2) return false;
  const std::int64_t readTo = FurthestRead(fmt), size = avio_size(fmt->pb);
  std::int64_t furthest = 0;
  for (const Keyframe& k : keyframes) furthest = std::max(furthest, k.pos);
  return readTo < 0 || furthest >= readTo || (size > 0 && readTo >= size);
}

}  // namespace

KeyframeIndex IndexKeyframes(const Source& source, AVFormatContext* probed, int stream,
                             bool oneMoment) {
  AVStream* st = probed->streams[stream];
  KeyframeIndex own{KeyframeIndex::Strategy::kToPoint, OwnKeyframes(st)};
  if (Complete(own.keyframes, probed)) return own;
  // A demuxer with a seek of its own may read its index then (Matroska its cues); the others
  // search by timestamps, which puts whatever they read into the index. Those whose timestamps
  // may jump (MPEG-TS, MPEG-PS, Ogg, HLS) have no index to read, and HLS of fragmented MP4 would
  // be left in its second segment.
  if ((probed->iformat->read_seek || probed->iformat->read_seek2) &&
      !(probed->iformat->flags & AVFMT_TS_DISCONT)) {
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    av_seek_frame(probed, stream, start, AVSEEK_FLAG_BACKWARD);
    own.keyframes = OwnKeyframes(st);
    if (Complete(own.keyframes, probed)) return own;
  }
  // One moment needs one keyframe: the seek to its time finds it, reading far less than a
  // scan of the whole file would.
  if (oneMoment || !source.file) return own.keyframes.size() > 1 ? own : KeyframeIndex{};
  return ScanKeyframes(source, probed->iformat, stream);
}

void AddKeyframes(const KeyframeIndex& index, AVFormatContext* fmt, int stream) {
  if (index.strategy != KeyframeIndex::Strategy::kToKeyTime) return;
  if (static_cast<unsigned>(stream) >= fmt->nb_streams) return;
  for (const Keyframe& k : index.keyframes)
    av_add_index_entry(fmt->streams[stream], k.pos, k.ts, 0, 0, AVINDEX_KEYFRAME);
}

const Keyframe* KeyframeBefore(const KeyframeIndex& index, std::int64_t ts) {
  const auto after = std::upper_bound(index.keyframes.begin(), index.keyframes.end(), ts,
                                      [](std::int64_t t, const Keyframe& k) { return t < k.ts; });
  return after == index.keyframes.begin() ? nullptr : &*(after - 1);
}

}  // namespace snapshot
