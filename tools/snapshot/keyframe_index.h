// The seek index the stills are grouped by, made complete for inputs whose demuxer has none
// after opening. Thread safety: each call uses only the contexts it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace snapshot {

// One keyframe of the stream: where its packet starts in the file and its presentation time.
struct Keyframe {
  std::int64_t pos;
  std::int64_t ts;
};

// Makes the index of fmt's stream list its keyframes when the demuxer has not read one yet:
// a local, seekable file has its packets read once (no decoding, a bounded number of bytes),
// and the keyframes found are kept where a demuxer given them lands on one when asked for its
// time. Otherwise a seekable input gets one seek to the start, at which Matroska reads its
// cues; one that cannot seek is left as it is.
// Returns the keyframes kept (empty where the demuxer's own index serves): the other demuxers
// of the same input need them too (AddKeyframes), as they cannot find them by seeking alone.
std::vector<Keyframe> CompleteKeyframeIndex(AVFormatContext* fmt, int stream,
                                            const std::string& url);

// Adds keyframes found by CompleteKeyframeIndex to another demuxer of the same input.
void AddKeyframes(const std::vector<Keyframe>& keyframes, AVFormatContext* fmt, int stream);

}  // namespace snapshot
