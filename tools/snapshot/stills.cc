#include "stills.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "exit_codes.h"
#include "jpeg_writer.h"
#include "keyframe_index.h"
#include "output_file.h"
#include "plan.h"
#include "system_limits.h"

namespace snapshot {
namespace {

// file, http and https with what they are built on.
constexpr char kProtocolWhitelist[] = "file,http,https,tcp,tls,crypto";
// The process stays under 300 MiB at its peak, with room to spare for what the estimate
// below leaves out.
constexpr std::int64_t kPeakTarget = 288ll << 20;
// Per decoder besides its pictures: demuxer, decoder tables, packets, thread stack, JPEG
// writer (measured at 1080p: a single-threaded decoder holds 23.3 MiB, 20 of them pictures).
constexpr std::int64_t kWorkerBytes = 3584ll << 10;
// What a second frame thread adds besides its two pictures (measured at 1080p: 8.9 MiB).
constexpr std::int64_t kThreadContextBytes = 1ll << 20;
// Frame threads may add this share of the work's CPU, or a quarter of a second where that is
// more: enough for two or three threads on every decoder where few GOPs hold all the points
// (threading costs at least 15 %), never the 50 % of threads on every core.
constexpr double kThreadCpuShare = 0.2;
constexpr std::int64_t kThreadCpuFloorUs = 250000;
// Motion vectors, reference indices and macroblock types the H.264 decoder keeps with each
// picture (measured: 128 bytes per macroblock).
constexpr std::int64_t kTableBytesPerMacroblock = 128;

// One time point: where its still comes from and where it goes.
struct Target {
  std::size_t index;  // position in the request, names the file
  std::int64_t ts;    // first frame with pts >= ts, in the stream's time base
  bool last;          // past the end: the last frame
  std::int64_t key;   // timestamp of the index entry it is decoded from (groups targets)
  bool done = false;
  bool writeFailed = false;
};

// Targets decoded from one keyframe, in ascending ts.
struct Group {
  std::vector<Target*> targets;
  bool keepLast = false;  // may run into the end: keep the latest frame for what is left
  std::int64_t cost = 0;  // stream time from the keyframe to the last target
};

AVFormatContext* OpenInput(const std::string& url) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) {
    av_dict_free(&options);
    return nullptr;
  }
  const int rc = avformat_open_input(&fmt, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return rc < 0 ? nullptr : fmt;  // avformat_open_input frees fmt on failure
}

std::int32_t DurationMs(const AVFormatContext* fmt, const AVStream* st) {
  std::int64_t ms = -1;
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    ms = av_rescale(fmt->duration, 1000, AV_TIME_BASE);
  } else if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    ms = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000});
  }
  if (ms < 0) return -1;
  return static_cast<std::int32_t>(std::min<std::int64_t>(ms, INT32_MAX));
}

// One decoder's tools: its own demuxer, a decoder on one thread (two where the plan says) and a
// JPEG writer, made once for all its groups.
// Thread safety: one thread uses a worker.
class Worker {
 public:
  // startTs and endTs: the stream's first and last frame times, as far as known; seekToKey:
  // the index holds the keyframes' own times (a scan's), which is what the demuxer finds.
  Worker(const Request& request, const AVCodecParameters* par, int streamIndex,
         AVFormatContext* fmt, std::int64_t startTs, std::int64_t endTs, int threads,
         bool seekToKey)
      : request_(request),
        par_(par),
        stream_(streamIndex),
        fmt_(fmt),
        startTs_(startTs),
        endTs_(endTs),
        threads_(threads),
        seekToKey_(seekToKey) {}
  ~Worker();

  bool Init();
  // Decodes the group's targets; writes each still.
  void Run(Group* group);

 private:
  // Seeks to seekTs (INT64_MIN: the start) and decodes forward; false if the seek cannot be
  // trusted for these targets.
  bool Decode(Group* group, std::int64_t seekTs);
  void Emit(const AVFrame* frame, Target* target);

  const Request& request_;
  const AVCodecParameters* par_;
  int stream_;
  AVFormatContext* fmt_;  // owned
  std::int64_t startTs_;
  std::int64_t endTs_;
  int threads_;
  bool seekToKey_;
  JpegWriter jpeg_;
  AVCodecContext* dec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* last_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

Worker::~Worker() {
  av_frame_free(&frame_);
  av_frame_free(&last_);
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
  avformat_close_input(&fmt_);
}

bool Worker::Init() {
  if (!fmt_) return false;
  // Most containers name their streams in the header; the others need probing first.
  if (static_cast<unsigned>(stream_) >= fmt_->nb_streams &&
      avformat_find_stream_info(fmt_, nullptr) < 0)
    return false;
  if (static_cast<unsigned>(stream_) >= fmt_->nb_streams) return false;
  const AVCodec* codec = avcodec_find_decoder(par_->codec_id);
  if (!codec) return false;
  dec_ = avcodec_alloc_context3(codec);
  if (!dec_ || avcodec_parameters_to_context(dec_, par_) < 0) return false;
  // Parallelism comes first from independent GOPs, which costs no CPU for threading; frame
  // threads where the plan has cores to spare.
  dec_->thread_count = threads_;
  dec_->thread_type = FF_THREAD_FRAME;
  dec_->pkt_timebase = fmt_->streams[stream_]->time_base;
  if (avcodec_open2(dec_, codec, nullptr) < 0) return false;
  frame_ = av_frame_alloc();
  last_ = av_frame_alloc();
  pkt_ = av_packet_alloc();
  return frame_ && last_ && pkt_;
}

void Worker::Run(Group* group) {
  const AVStream* st = fmt_->streams[stream_];
  const Target* first = group->targets.front();
  // A demuxer that finds its place by reading timestamps (MPEG-TS) lands on the keyframe only
  // when asked for its own time; one with an index of its own, when asked for the target's.
  std::int64_t seekTs = first->last                             ? endTs_
                        : seekToKey_ && first->key != INT64_MIN ? first->key
                                                                : first->ts;
  std::int64_t step = av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, st->time_base);
  // A demuxer without an index can land past the frames it was asked for (or, near the end,
  // before any keyframe): back off and try again, the last time from the very start.
  for (int attempt = 0;; ++attempt) {
    const bool fromStart = attempt >= 10 || seekTs <= startTs_;
    if (Decode(group, fromStart ? INT64_MIN : seekTs) || fromStart) return;
    seekTs -= step;
    step *= 2;
  }
}

bool Worker::Decode(Group* group, std::int64_t seekTs) {
  std::vector<Target*>& targets = group->targets;
  avcodec_flush_buffers(dec_);
  av_frame_unref(last_);
  if (seekTs == INT64_MIN || av_seek_frame(fmt_, stream_, seekTs, AVSEEK_FLAG_BACKWARD) < 0) {
    seekTs = INT64_MIN;
    avformat_seek_file(fmt_, -1, INT64_MIN, INT64_MIN, INT64_MIN, 0);
  }
  const bool fromStart = seekTs == INT64_MIN;
  bool firstFrame = true;
  std::size_t next = 0;
  while (next < targets.size() && targets[next]->done) ++next;
  bool draining = false;
  while (next < targets.size()) {
    if (!draining) {
      const int rc = av_read_frame(fmt_, pkt_);
      if (rc == AVERROR(EAGAIN)) continue;
      if (rc < 0) {
        draining = true;
        avcodec_send_packet(dec_, nullptr);
      } else if (pkt_->stream_index != stream_) {
        av_packet_unref(pkt_);
        continue;
      } else {
        // A frame shown before the next target is no still; if nothing refers to it, it
        // need not be decoded. The last frame is only known at the end: decode them all.
        const std::int64_t t = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
        const Target* pending = targets[next];
        dec_->skip_frame = (!pending->last && t != AV_NOPTS_VALUE && t < pending->ts)
                               ? AVDISCARD_NONREF
                               : AVDISCARD_DEFAULT;
        const int sent = avcodec_send_packet(dec_, pkt_);
        av_packet_unref(pkt_);
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
          draining = true;
          avcodec_send_packet(dec_, nullptr);
        }
      }
    }
    for (;;) {
      const int rc = avcodec_receive_frame(dec_, frame_);
      if (rc == AVERROR_EOF) {
        if (!last_->data[0]) return false;
        // Whatever is still pending lies past the end: the last frame.
        for (; next < targets.size(); ++next) Emit(last_, targets[next]);
        return true;
      }
      if (rc < 0) break;
      const std::int64_t pts = frame_->best_effort_timestamp;
      // The seek went past the frame wanted: not to be trusted.
      if (firstFrame && !fromStart && !targets[next]->last &&
          (pts == AV_NOPTS_VALUE || pts > targets[next]->ts))
        return false;
      firstFrame = false;
      while (next < targets.size() && !targets[next]->last && pts != AV_NOPTS_VALUE &&
             pts >= targets[next]->ts)
        Emit(frame_, targets[next++]);
      // Holding a frame keeps a decoder buffer from reuse: only where the end may be met.
      if (group->keepLast) {
        av_frame_unref(last_);
        av_frame_move_ref(last_, frame_);
      } else {
        av_frame_unref(frame_);
      }
      if (next >= targets.size()) return true;
    }
  }
  return true;
}

void Worker::Emit(const AVFrame* frame, Target* target) {
  if (target->done) return;
  bool encoded = true;
  const bool written =
      WriteWhole(request_.path, StillName(request_.gcid, target->index), [&](std::FILE* file) {
        const bool ok = jpeg_.Write(frame, file);
        encoded = ok || std::ferror(file);  // else the disk refused it
        return ok;
      });
  if (written)
    target->done = true;
  else if (encoded)
    target->writeFailed = true;
}

// Targets in ts order, grouped by the keyframe they are decoded from.
std::vector<Group> PlanGroups(AVStream* st, std::vector<Target>* targets) {
  std::vector<Target*> order;
  for (Target& t : *targets) order.push_back(&t);
  std::stable_sort(order.begin(), order.end(), [](const Target* a, const Target* b) {
    if (a->last != b->last) return b->last;
    return a->ts < b->ts;
  });
  std::vector<Group> groups;
  for (Target* t : order) {
    const AVIndexEntry* entry = avformat_index_get_entry_from_timestamp(
        st, t->last ? INT64_MAX / 2 : t->ts, AVSEEK_FLAG_BACKWARD);
    t->key = entry ? entry->timestamp : INT64_MIN;
    if (groups.empty() || groups.back().targets.back()->key != t->key ||
        groups.back().targets.back()->last != t->last)
      groups.emplace_back();
    groups.back().targets.push_back(t);
  }
  const AVIndexEntry* lastKey =
      avformat_index_get_entry_from_timestamp(st, INT64_MAX / 2, AVSEEK_FLAG_BACKWARD);
  for (Group& g : groups) {
    const Target* first = g.targets.front();
    const Target* final = g.targets.back();
    g.keepLast =
        final->last || final->key == INT64_MIN || !lastKey || final->key >= lastKey->timestamp;
    g.cost = (final->last || first->key == INT64_MIN) ? INT64_MAX : final->ts - first->key;
  }
  // Longest first, so the long GOPs do not end up last on a busy worker.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.cost > b.cost; });
  return groups;
}

// What each group costs a decoder on one thread, in microseconds.
std::vector<std::int64_t> Costs(const std::vector<Group>& groups, const AVStream* st) {
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{25, 1};
  const std::int64_t pixels = static_cast<std::int64_t>(std::max(st->codecpar->width, 16)) *
                              std::max(st->codecpar->height, 16);
  std::vector<std::int64_t> costs;
  for (const Group& g : groups)
    costs.push_back(g.cost == INT64_MAX
                        ? INT64_MAX
                        : GroupCost(std::max<std::int64_t>(g.cost, 0) * av_q2d(st->time_base),
                                    av_q2d(rate), pixels, static_cast<int>(g.targets.size())));
  return costs;
}

// Frames an H.264 decoder may hold for reference at this size, from the level's DPB limit.
int H264DpbFrames(int level, std::int64_t macroblocks) {
  static const struct {
    int level;
    std::int64_t maxDpbMbs;
  } kLevels[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
                 {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
                 {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
                 {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
  for (const auto& l : kLevels)
    if (l.level == level)
      return static_cast<int>(std::clamp<std::int64_t>(l.maxDpbMbs / macroblocks, 1, 16));
  return 16;
}

// Memory per decoder at the stream's own size: its pictures (the reference frames and the one
// being decoded, pixels and motion data), and the rest of the worker.
PlanLimits Limits(const AVCodecParameters* par) {
  const int w = std::max(par->width, 16), h = std::max(par->height, 16);
  const AVPixelFormat format =
      par->format >= 0 ? static_cast<AVPixelFormat>(par->format) : AV_PIX_FMT_YUV420P;
  const std::int64_t macroblocks = static_cast<std::int64_t>((w + 15) / 16) * ((h + 15) / 16);
  // The decoder's buffers: rows aligned to 32 plus two.
  int pixels = av_image_get_buffer_size(format, (w + 31) / 32 * 32, (h + 31) / 32 * 32 + 2, 64);
  if (pixels <= 0) pixels = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h + 2, 64);
  const std::int64_t picture = pixels + macroblocks * kTableBytesPerMacroblock;
  // Measured at 1080p level 4.0: four reference frames and the current one. Other codecs:
  // as many as the worst common case.
  const int pictures =
      (par->codec_id == AV_CODEC_ID_H264 ? H264DpbFrames(par->level, macroblocks) : 9) + 1;
  PlanLimits limits;
  limits.cores = UsableCores();
  limits.memory = std::max<std::int64_t>(0, PeakTarget(kPeakTarget) - ResidentBytes());
  limits.decoderBytes = pictures * picture + kWorkerBytes;
  // Frame threads: a decoder context and a picture more in flight on each side.
  limits.threadBytes = 2 * picture + kThreadContextBytes;
  limits.threadCpuShare = kThreadCpuShare;
  limits.threadCpuFloor = kThreadCpuFloorUs;
  limits.threadStart = ThreadStartCost(static_cast<std::int64_t>(w) * h);
  return limits;
}

}  // namespace

int TakeStills(const Request& request, const std::function<void(std::int32_t)>& reportDuration) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* fmt = OpenInput(request.url);
  if (!fmt) return kExitBadInput;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return kExitBadInput;
  }
  const int streamIndex = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (streamIndex < 0) {
    avformat_close_input(&fmt);
    return kExitBadInput;
  }
  AVStream* st = fmt->streams[streamIndex];
  const std::int32_t durationMs = DurationMs(fmt, st);
  if (durationMs >= 0) reportDuration(durationMs);

  if (request.timePoints.empty()) {
    avformat_close_input(&fmt);
    return kExitOk;
  }
  if (request.path.empty() || !DirectoryWritable(request.path)) {
    avformat_close_input(&fmt);
    return kExitBadOutput;
  }

  // The frame ffmpeg's -ss T picks: the first with pts >= the file's start time + T.
  const std::int64_t startUs = fmt->start_time != AV_NOPTS_VALUE ? fmt->start_time : 0;
  std::int64_t endTs = INT64_MAX;
  if (durationMs > 0) {
    // The last frame's own time is one frame short of the end.
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : AVRational{25, 1};
    const std::int64_t endUs = startUs + static_cast<std::int64_t>(durationMs) * 1000 -
                               av_rescale(AV_TIME_BASE, rate.den, rate.num);
    endTs = av_rescale_q(endUs, AV_TIME_BASE_Q, st->time_base);
  }
  const std::int64_t startTs = av_rescale_q(startUs, AV_TIME_BASE_Q, st->time_base);
  std::vector<Target> targets;
  for (std::size_t i = 0; i < request.timePoints.size(); ++i) {
    double seconds = request.timePoints[i];
    if (!(seconds > 0)) seconds = 0;
    const bool huge = seconds > 1e9;
    const std::int64_t us = huge ? 0 : std::llround(seconds * 1e6);
    const std::int64_t ts = av_rescale_q(startUs + us, AV_TIME_BASE_Q, st->time_base);
    const bool last = huge || ts > endTs;
    targets.push_back(Target{i, last ? INT64_MAX : ts, last, 0});
  }
  const std::vector<Keyframe> keyframes = CompleteKeyframeIndex(fmt, streamIndex, request.url);
  std::vector<Group> groups = PlanGroups(st, &targets);

  // Decoders: as many as cores and memory allow, the groups spread over them longest first.
  const std::vector<DecoderPlan> plan = PlanDecoders(Costs(groups, st), Limits(st->codecpar));

  // The first decoder takes over the probed context; the others read the parameters from a copy.
  AVCodecParameters* par = avcodec_parameters_alloc();
  if (!par || avcodec_parameters_copy(par, st->codecpar) < 0) {
    avcodec_parameters_free(&par);
    avformat_close_input(&fmt);
    return kExitBadInput;
  }
  auto work = [&](const DecoderPlan& d, AVFormatContext* own) {
    Worker worker(request, par, streamIndex, own, startTs,
                  endTs == INT64_MAX ? INT64_MAX / 2 : endTs, d.threads, !keyframes.empty());
    if (!worker.Init()) return;
    for (std::size_t g : d.groups) worker.Run(&groups[g]);
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < plan.size(); ++i)
    threads.emplace_back([&, i] {
      AVFormatContext* own = OpenInput(request.url);
      if (own) AddKeyframes(keyframes, own, streamIndex);
      work(plan[i], own);
    });
  work(plan[0], fmt);  // reuses the probed context and closes it
  for (std::thread& t : threads) t.join();
  avcodec_parameters_free(&par);

  std::size_t written = 0, writeFailures = 0;
  for (const Target& t : targets) {
    written += t.done ? 1 : 0;
    writeFailures += t.writeFailed ? 1 : 0;
  }
  if (written == targets.size()) return kExitOk;
  if (written == 0) return writeFailures > 0 ? kExitBadOutput : kExitBadInput;
  return kExitStillsMissing;
}

}  // namespace snapshot
