// The process-wide bounds of the snapshot process, each with its reason, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace snapshot {

// The process never plans past this, and the system refuses memory past it (LimitMemory): an
// input whose single decoder would take it further is refused before decoding.
constexpr std::int64_t kMemoryCeiling = 1ll << 30;

// Pictures larger than this are refused while the input is probed (8 bytes a pixel at most:
// one picture of any common format fits the ceiling).
constexpr std::int64_t kProbeMaxPixels = kMemoryCeiling / 8;

// No single allocation of FFmpeg's may be larger.
constexpr std::size_t kLargestAllocation = static_cast<std::size_t>(kMemoryCeiling / 2);

// FFmpeg's bound on what a demuxer makes while the input opens: streams, each with its
// parameters, index and, in the probe, a decoder. For the "max_streams" option of
// avformat_open_input (FFmpeg's default is 1000); a full broadcast multiplex has well under
// this. A demuxer that meets more fails as if memory ran out: the reason names the streams
// instead (TooManyStreams). A track's samples have no such bound: LimitMemory covers them.
constexpr int kMaxStreams = 128;

// The keyframe scan reads at most this much of the file (page-cache speed is about 1 GiB/s);
// past it the keyframes found so far stand and the rest of the file is one group.
constexpr std::int64_t kScanBytes = 1ll << 30;

// What the reader of an input read once may hold of a GOP no point is known to need yet: a GOP
// of 8 Mbit/s video runs to about 10 MB. Past it the GOP is decoded anyway, which is slower
// but gives the same stills.
constexpr std::int64_t kHeldBytes = 64ll << 20;

// What the reader of an input that seeks holds ahead of one decoder before it reads for another
// (and comes back when half of it is taken): about half a second of one decoder's work on 8 Mbit/s
// 1080p, and a few of the reader's milliseconds. A batch longer than this costs no more memory.
constexpr std::int64_t kReadWindowBytes = 4ll << 20;

// A network input that makes no progress for this long has failed (FFmpeg's "rw_timeout", on
// the input and everything it names): a server that stops answering ends the request with its
// cause, long before the process's life would (one that trickles is left to the life).
constexpr int kNetworkTimeoutSeconds = 15;

// How often an input and what it names may open one URL. FFmpeg's HLS reader follows a variant
// list that lists its own URL, or one of lists that name each other, for ever, each time as one
// more variant (120,000 opens in 56 s, or the memory ceiling in 1.5 s); a live playlist reloads
// itself no sooner than its target duration, under 300 times in a process's life.
constexpr int kOpensOfOneUrl = 300;

// The smallest picture side memory is planned for: decoders allocate whole 16x16 macroblocks.
constexpr int kLeastPlannedSide = 16;

}  // namespace snapshot
