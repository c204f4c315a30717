// What one decoder of a stream costs in memory, and how the groups of one request are spread
// over decoders: which decoder takes which groups, in which order, and on how many frame
// threads. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace snapshot {

// The process never plans past this: an input whose single decoder would take it further is
// refused before decoding.
constexpr std::int64_t kMemoryCeiling = 1ll << 30;
// Pictures larger than this are refused while the input is probed (8 bytes a pixel at most:
// one picture of any common format fits the ceiling).
constexpr std::int64_t kProbeMaxPixels = kMemoryCeiling / 8;

// The video stream as the probe found it. REQUIRES: width x height at most kProbeMaxPixels.
struct StreamShape {
  enum class Codec { kH264, kHevc, kIntraOnly, kOther };
  Codec codec = Codec::kOther;
  int level = 0;  // as the container or probe gives it (H.264: 40 for 4.0; HEVC: 30 x level)
  // The pictures its own parameter sets say the decoder holds besides the one it decodes
  // (H.264: its references and those held back for display order; HEVC: its decoded picture
  // buffer); -1 if unknown.
  int dpbFrames = -1;
  int width = 0;
  int height = 0;
  std::int64_t pictureBytes = 0;  // one decoded picture in the decoder's own aligned buffers
  bool converted = false;         // stills need a 4:2:0 copy of each picture first
  bool turned = false;            // and a turned copy of that
  std::int64_t indexEntries = 0;  // of all the input's streams, as every decoder's demuxer has
};

struct PlanLimits {
  int cores = 1;                  // threads the process may keep busy
  std::int64_t memory = 0;        // bytes all decoders together may hold
  std::int64_t decoderBytes = 1;  // one single-threaded decoder with its demuxer and writer
  std::int64_t threadBytes = 1;   // what each further frame thread adds to a decoder
  // CPU that frame threads may add, in cost units: this share of the whole work, or the floor
  // where that is more (a short request may spend a little to finish sooner).
  double threadCpuShare = 0;
  std::int64_t threadCpuFloor = 0;
  std::int64_t threadStart = 0;  // CPU each further frame thread takes to start, in cost units
};

struct DecoderPlan {
  int threads = 1;
  std::vector<std::size_t> groups;  // indices into the costs, in the order to decode them
  double load = 0;                  // the costs of its groups together, on one thread
};

// Cores, the memory all decoders may hold (target less what the process holds already) and what
// a decoder of this stream costs: its pictures (the reference frames, the one being decoded and
// one held for the end, pixels and motion data), its copies for the stills, its demuxer's index
// and the rest.
PlanLimits LimitsFor(const StreamShape& stream, int cores, std::int64_t target,
                     std::int64_t resident);

// Whether one decoder keeps the process within kMemoryCeiling.
bool WithinCeiling(const PlanLimits& limits, std::int64_t resident);

// The largest picture, in pixels, each decoder of plan may be given: a stream that grows past it
// could take the process over the ceiling. At least the stream's own size when WithinCeiling.
std::int64_t MaxPixels(const StreamShape& stream, const PlanLimits& limits, std::size_t decoders,
                       std::int64_t resident);

// Frame threads, measured on 1080p H.264 with the non-reference frames before a point skipped:
// a third of the work does not spread over threads (2 threads 1.5x as fast, 4 threads 1.7 to
// 2.3x, 8 threads 2.4 to 2.9x);
// threading costs 15 % more CPU and 0.5 % more per thread, and each thread takes about 14 ms
// to start (its pictures and context), 40 % of it before the others can go on.
constexpr double kSerialShare = 1.0 / 3;
constexpr double kThreadStartWallShare = 0.4;
constexpr int kMostThreads = 16;  // FFmpeg's own limit for frame threads
double Speedup(int threads);
double CpuFactor(int threads);
std::int64_t ThreadStartCost(std::int64_t pixels);

// What one group costs a decoder on one thread, in microseconds: decoding streamSeconds of
// frames (fps a second, of pixels each) and writing stills. Measured on one core at 1080p
// (H.264, non-reference frames before a point skipped): 2.2 ns per pixel of each frame of
// stream time, 4.8 ns per pixel of each still (conversion and JPEG).
std::int64_t GroupCost(double streamSeconds, double fps, std::int64_t pixels, int stills);

// REQUIRES: costs not empty, each >= 0; INT64_MAX means unknown (as long as the longest known).
// Longest-processing-time-first over each number of single-threaded decoders that cores and
// memory allow; spare cores then go as frame threads to the decoder that would finish last,
// while memory and the threads' CPU allowance last. Of the decoder counts within 1 % of the
// shortest expected wall time, the one spending the least CPU wins, then the shorter, then the
// one with fewer decoders.
std::vector<DecoderPlan> PlanDecoders(const std::vector<std::int64_t>& costs,
                                      const PlanLimits& limits);

// The expected wall time and CPU time of a plan, in units of cost.
double Makespan(const std::vector<DecoderPlan>& plan, const PlanLimits& limits);
double CpuTime(const std::vector<DecoderPlan>& plan, const PlanLimits& limits);

}  // namespace snapshot
