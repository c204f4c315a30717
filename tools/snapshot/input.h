// Opening the request's input with FFmpeg, and the video stream's times. Thread safety: the
// functions are safe from any thread; a context belongs to the thread that uses it.
#pragma once

#include <cstdint>
#include <string>

#include "ffmpeg_owners.h"
#include "orientation.h"

namespace snapshot {

// An http or https URL; anything else is a local file.
bool IsRemote(const std::string& url);

// A local path (or file: URL) that names a regular file: a fifo or a device would block the
// open or never end.
bool IsRegularFile(const std::string& url);

// Opens url under the protocol whitelist of its origin, which holds for everything the input
// names too (playlist entries, segments, redirects): a remote URL reaches only the network,
// with an I/O time-out, a local file only files. Null if it cannot be opened.
InputPtr OpenInput(const std::string& url);

// Finds the streams' parameters; a probe decoder refuses pictures larger than maxPixels.
bool Probe(AVFormatContext* input, std::int64_t maxPixels);

// The video stream's duration in ms, or -1 if not known.
std::int32_t DurationMs(const AVFormatContext* input, const AVStream* stream);

// The video stream's times, in its time base, and how it is read and shown.
struct Timeline {
  int stream = -1;
  AVRational timeBase{1, 1};
  std::int64_t startUs = 0;               // where the file starts, in microseconds
  std::int64_t startTs = 0;               // the first frame's time
  std::int64_t endTs = INT64_MAX;         // the last frame's, as far as known
  std::int64_t claimedEndTs = INT64_MAX;  // where the container says the data ends
  std::int64_t frameTicks = 0;            // one frame's time
  bool seekable = true;
  // The index holds the keyframes' own times (a scan's), which is what the demuxer finds when
  // asked for them; its own index is found by the target's time.
  bool seekToKey = false;
  Orientation orientation;  // how its pictures are shown
};

Timeline TimelineOf(const AVFormatContext* input, int stream, std::int32_t durationMs);

}  // namespace snapshot
