// How the input is read, chosen once when it is opened and handed to every stage.
#pragma once

struct AVFormatContext;

namespace snapshot {

enum class ReadMode {
  kSeeking,  // each group from its own keyframe
  kOnce,     // from the start, once: an input that cannot seek, or whose times a seek loses
};

// Seeking where the input can seek (Seekable) and its packets carry times of their own (not
// Untimed); else once.
ReadMode ReadModeOf(const AVFormatContext* input);

}  // namespace snapshot
