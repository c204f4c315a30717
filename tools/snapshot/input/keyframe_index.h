// The keyframes the stills are grouped by and seek to, as a value: from the demuxer's own
// index, or from a scan of a local file's packets, or none. Thread safety: each call uses only
// the contexts it is given.
#pragma once

#include <cstdint>
#include <vector>

#include "input/input.h"

namespace snapshot {

// One keyframe: where the demuxer finds it and its time.
struct Keyframe {
  std::int64_t pos;
  std::int64_t ts;
};

struct KeyframeIndex {
  // How a reader seeks to a group's keyframe.
  enum class Strategy {
    kNone,       // no keyframes known: decode from where a seek to the point lands
    kToPoint,    // the demuxer's own index: seek to the point's time, it lands on the keyframe
    kToKeyTime,  // the demuxer is given the keyframes and seeks to a keyframe's own time
    kToKeyByte,  // seek to the keyframe packet's byte position
  };
  Strategy strategy = Strategy::kNone;
  std::vector<Keyframe> keyframes;  // in ascending time
};

// The keyframes of the stream. The probed demuxer's own index, where it lists the whole stream
// once open or after one seek to the start (when Matroska reads its cues); else, for a local
// file whose points are not all at oneMoment, a scan of its packets on a demuxer of its own (no
// decoding, a bounded number of bytes); else what the demuxer has, as it has it. REQUIRES: the
// input is read by seeking (ReadMode::kSeeking): one read once is read from its start, unsought.
KeyframeIndex IndexKeyframes(const Source& source, AVFormatContext* probed, int stream,
                             bool oneMoment);

// Gives the reader's demuxer the keyframes it seeks to (kToKeyTime).
void AddKeyframes(const KeyframeIndex& index, AVFormatContext* fmt, int stream);

// The last keyframe at or before ts; null if none.
const Keyframe* KeyframeBefore(const KeyframeIndex& index, std::int64_t ts);

}  // namespace snapshot
