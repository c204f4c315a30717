// The bound for accurate stills: what taking them costs at the least on one core. One thread,
// one decoder, decoding only from the last keyframe before each point: packets before it are
// read and dropped undecoded, frames nothing refers to are skipped before each point, and a
// seek happens only where the next point lies beyond the current GOP. Each still is written as
// the snapshot process writes it (its JpegWriter, its decoder settings), so the stills can be
// compared byte for byte.
// Where to start: a seek through the demuxer's index; without an index (MPEG-TS) a seek by
// timestamp that backs off until it lands before the point's keyframe; on input that cannot
// seek (a server without byte ranges, a pipe) the packets in order from the start.
// Usage: bound_decoder INPUT OUTDIR SECONDS...   writes OUTDIR/bench_<i>.jpg for the i-th point
// and prints each still's pts and the number of frames decoded.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ffmpeg_owners.h"
#include "write/jpeg_writer.h"

namespace {

struct Point {
  int index;  // in the order given, which names the still
  std::int64_t ts;
};

std::int64_t TimeOf(const AVPacket* pkt) {
  return pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
}

class Bound {
 public:
  Bound(AVFormatContext* fmt, int stream, AVCodecContext* dec, std::vector<Point> points,
        std::string dir)
      : fmt_(fmt), si_(stream), dec_(dec), points_(std::move(points)), dir_(std::move(dir)) {}

  // False if a still could not be written.
  bool Run() {
    AVStream* st = fmt_->streams[si_];
    const bool seekable = fmt_->pb && (fmt_->pb->seekable & AVIO_SEEKABLE_NORMAL);
    std::int64_t currentKey = INT64_MIN;
    bool positioned = false;
    while (ok_ && next_ < points_.size() && !eof_) {
      // A seek where the next point lies beyond the GOP being read, as far as the demuxer's index
      // tells (asked each time: Matroska reads its Cues at the first seek, MPEG-TS indexes the
      // keyframes its seeks meet); without one, the packets read on from the first point.
      const std::int64_t t = points_[next_].ts;
      const AVIndexEntry* e =
          seekable ? avformat_index_get_entry_from_timestamp(st, t, AVSEEK_FLAG_BACKWARD) : nullptr;
      const std::int64_t key = e ? e->timestamp : INT64_MIN;
      if (seekable && (!positioned || key != currentKey)) SearchBefore(t);
      positioned = true;
      currentKey = key;
      StreamUntilTaken();
    }
    // Past the last frame: the last frame.
    for (; ok_ && next_ < points_.size() && last_->buf[0]; ++next_)
      Write(points_[next_], last_.get());
    std::printf("decoded %ld frames\n", decoded_);
    return ok_ && next_ == points_.size();
  }

 private:
  bool SeekTo(std::int64_t ts, int flags) {
    if (av_seek_frame(fmt_, si_, ts, flags) < 0) return false;
    avcodec_flush_buffers(dec_);
    queue_.clear();
    fed_ = false;
    sawKey_ = false;
    horizon_ = INT64_MIN;
    eof_ = false;
    passed_ = false;
    return true;
  }

  // Seeks by timestamp ever further back (1, 2, 4 ... s) until the first keyframe read after the
  // seek lies at or before t. A seek may land past the keyframe it was asked for (demuxers that
  // search by dts, such as MPEG-TS's), so each landing is checked; the last try is the first
  // keyframe of the stream.
  void SearchBefore(std::int64_t t) {
    const AVStream* st = fmt_->streams[si_];
    const std::int64_t second = av_rescale_q(1, AVRational{1, 1}, st->time_base);
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    for (std::int64_t back = 1;; back *= 2) {
      const bool first = t - back * second < start;
      if (!(first ? SeekTo(start - second, 0) : SeekTo(t - back * second, AVSEEK_FLAG_BACKWARD))) {
        std::fprintf(stderr, "cannot seek\n");
        ok_ = false;
        return;
      }
      firstKey_ = INT64_MIN;
      searching_ = true;
      while (ok_ && !eof_ && firstKey_ == INT64_MIN && !passed_) ReadOne();
      searching_ = false;
      if ((firstKey_ != INT64_MIN && firstKey_ <= t) || first) return;
    }
  }

  void StreamUntilTaken() {
    const std::size_t point = next_;
    while (ok_ && !eof_ && next_ == point) ReadOne();
  }

  // Reads one packet of the stream and queues, drops or decodes it: packets are decoded only
  // once a keyframe after the next point shows that the queued GOP holds its frame.
  void ReadOne() {
    if (av_read_frame(fmt_, pkt_.get()) < 0) {
      eof_ = true;
      if (!searching_ && next_ < points_.size()) {
        FeedQueue();
        Feed(nullptr);
      }
      return;
    }
    if (pkt_->stream_index != si_) {
      av_packet_unref(pkt_.get());
      return;
    }
    const bool key = pkt_->flags & AV_PKT_FLAG_KEY;
    const std::int64_t ts = TimeOf(pkt_.get());
    if (key && searching_ && firstKey_ == INT64_MIN) firstKey_ = ts;
    // Past the point without a keyframe: the search must start further back.
    if (searching_ && !sawKey_ && next_ < points_.size() && pkt_->dts != AV_NOPTS_VALUE &&
        pkt_->dts > points_[next_].ts)
      passed_ = true;
    if (key && next_ < points_.size() && ts <= points_[next_].ts) {
      // A later start for the next point: what is queued or decoded before is not needed.
      queue_.clear();
      if (fed_) avcodec_flush_buffers(dec_);
      fed_ = false;
    }
    if (key) {
      sawKey_ = true;
      horizon_ = std::max(horizon_, ts);
    }
    if (!sawKey_) {
      av_packet_unref(pkt_.get());
      return;
    }
    queue_.emplace_back(av_packet_clone(pkt_.get()));
    av_packet_unref(pkt_.get());
    if (!searching_ && Reached()) FeedQueue();
  }

  // The next point's frame lies in what has been read: in the queued GOP, or it is the newest
  // keyframe itself.
  bool Reached() const { return next_ < points_.size() && points_[next_].ts <= horizon_; }

  // Decodes the queue from its front while the next point needs it. The rest stays queued, the
  // continuation of what the decoder holds, for a later point in the same GOP.
  void FeedQueue() {
    while (ok_ && !queue_.empty() && (Reached() || eof_)) {
      Feed(queue_.front().get());
      queue_.pop_front();
    }
  }

  // Sends one packet (nullptr: the end) and takes every frame it gives.
  void Feed(AVPacket* pkt) {
    if (pkt) {
      const bool before = next_ < points_.size() && TimeOf(pkt) < points_[next_].ts;
      dec_->skip_frame = before ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    }
    fed_ = true;
    if (avcodec_send_packet(dec_, pkt) < 0) return;  // a damaged packet: the frames go on
    while (ok_ && avcodec_receive_frame(dec_, frame_.get()) >= 0) {
      ++decoded_;
      const std::int64_t pts = frame_->best_effort_timestamp;
      for (; ok_ && next_ < points_.size() && points_[next_].ts <= pts; ++next_)
        Write(points_[next_], frame_.get());
      av_frame_unref(last_.get());
      av_frame_move_ref(last_.get(), frame_.get());
    }
  }

  void Write(const Point& p, const AVFrame* frame) {
    std::printf("still %d %lld\n", p.index, static_cast<long long>(frame->best_effort_timestamp));
    const std::string name = dir_ + "/bench_" + std::to_string(p.index) + ".jpg";
    std::FILE* file = std::fopen(name.c_str(), "wb");
    ok_ = file && writer_.Write(frame, file);
    if (file) ok_ = std::fclose(file) == 0 && ok_;
    if (!ok_) std::fprintf(stderr, "cannot write %s\n", name.c_str());
  }

  AVFormatContext* const fmt_;
  const int si_;
  AVCodecContext* const dec_;
  const std::vector<Point> points_;  // by time
  const std::string dir_;
  snapshot::JpegWriter writer_;
  const snapshot::PacketPtr pkt_{av_packet_alloc()};
  const snapshot::FramePtr frame_{av_frame_alloc()};
  const snapshot::FramePtr last_{av_frame_alloc()};  // the last frame decoded: points past it
  std::deque<snapshot::PacketPtr> queue_;  // read since the last keyframe, not yet decoded
  std::size_t next_ = 0;                   // the first point without its still
  std::int64_t horizon_ = INT64_MIN;       // time of the newest keyframe read
  std::int64_t firstKey_ = INT64_MIN;
  bool searching_ = false;
  bool passed_ = false;  // the search read past the point
  bool sawKey_ = false;
  bool fed_ = false;
  bool eof_ = false;
  bool ok_ = true;
  long decoded_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s INPUT OUTDIR SECONDS...\n", argv[0]);
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, argv[1], nullptr, nullptr) < 0) return 1;
  const snapshot::InputPtr fmt(opened);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return 1;
  const int si = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (si < 0) return 1;
  AVStream* st = fmt->streams[si];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  const snapshot::CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return 1;
  dec->thread_count = 1;
  dec->idct_algo = FF_IDCT_SIMPLE;  // as the snapshot process decodes
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return 1;

  const std::int64_t start = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;
  std::vector<Point> points;
  for (int i = 3; i < argc; ++i) {
    const double s = std::max(0.0, std::atof(argv[i]));
    points.push_back(
        {i - 3, av_rescale_q(start + std::llround(s * 1e6), AV_TIME_BASE_Q, st->time_base)});
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.ts < b.ts; });
  return Bound(fmt.get(), si, dec.get(), std::move(points), argv[2]).Run() ? 0 : 1;
}
