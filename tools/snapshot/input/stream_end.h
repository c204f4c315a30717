// Where a container's duration is only a guess, the stream's true length, read off its packets.
// Thread safety: the functions are safe from any thread.
#pragma once

#include <cstdint>

#include "ffmpeg_owners.h"
#include "input/input.h"

namespace snapshot {

// Whether the input is a raw elementary stream (H.264, HEVC, MPEG-1/2, MPEG-4 video): it has no
// times of its own (its parser makes up some, or none, and loses them after a seek).
bool Untimed(const AVFormatContext* input);

// Whether the container's duration of the stream is only a guess: none at all, a raw stream's
// (estimated from the bit rate: 87 ms for a 4 s MPEG-1 file), or ISO BMFF's "unknown" (all
// ones: a fragmented MP4 without mehd, 39.8 h at 30,000 ticks a second).
bool DurationGuessed(const AVFormatContext* input, const AVStream* stream);

// The stream's duration in ms from the file's start to the end of its last frame, read off its
// packets to the end of a local file (at most kScanBytes of them) on a demuxer of its own,
// without decoding; -1 if none could be read. An untimed stream lasts its frames at its rate.
std::int32_t ReadDurationMs(const Source& source, const AVFormatContext* probed, int stream);

}  // namespace snapshot
