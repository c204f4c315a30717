// The request's input: a local file opened once or a network URL, demuxers reading it, and the
// video stream's times. Thread safety: the functions are safe from any thread; a demuxer
// belongs to the thread that uses it; a Source is shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ffmpeg_owners.h"
#include "input/input_file.h"
#include "input/orientation.h"
#include "input/picture.h"

namespace snapshot {

// An http or https URL; anything else is a local file.
bool IsRemote(const std::string& url);

// Whether FFmpeg's http client sends this URL whole: it cuts the path (with the query) past
// 4,095 bytes and host names or credentials past 1,023, and a cut URL names another video.
bool SentWhole(const std::string& url);

// The input as it was opened: every demuxer of a local file reads the one file that passed
// the checks, never its path again.
struct Source {
  std::string url;
  std::shared_ptr<const InputFile> file;  // null for a network URL
};

// A network URL sent whole, or a local path (or file: URL) naming a regular file, opened.
// False if neither, with *reason.
bool OpenSource(const std::string& url, Source* out, std::string* reason);

// A demuxer of the source, for the containers the process reads (and only those for whatever
// the input names), under the protocol whitelist of its origin, which holds for everything the
// input names too (playlist entries, segments, redirects): a network input reaches only the
// network, with an I/O time-out and its certificates checked; a local one's entries are opened
// as the input was (regular, non-empty files outside the kernel's file systems, without
// blocking). Null if the input cannot be opened, with *reason (if given).
InputPtr OpenDemuxer(const Source& source, std::string* reason = nullptr);

// Another demuxer of the source, probed as the first one was, with the same video stream as
// like's; null where it cannot be had.
InputPtr FreshDemuxer(const Source& source, const AVFormatContext* like, int stream);

// The source's bytes at any place, for what the demuxer does not read of them: a local file's
// from its one open file, a network input's through a connection of their own, opened when first
// read (only forward where the server has no byte ranges). None where they cannot be read.
ReadBytes SourceBytes(const Source& source);

// The first thing the input named that was refused, in words (the entry and why); empty if
// nothing was. Where a playlist opens without it, that is why it has no video.
std::string RefusedEntry(const AVFormatContext* input);

// The size of the input's media in bytes; -1 where it is not known, or where the input names the
// files that hold it (a playlist's own bytes are a few lines of text).
std::int64_t MediaBytes(const AVFormatContext* input);

// How far into a local file the demuxer has read (the end of its furthest read); -1 for a
// network input.
std::int64_t FurthestRead(const AVFormatContext* input);

// Finds the streams' parameters; a probe decoder refuses pictures larger than maxPixels. False
// if it cannot, with *reason (if given).
bool Probe(AVFormatContext* input, std::int64_t maxPixels, std::string* reason = nullptr);

// Whether the demuxer has the stream, probing for it first where the header did not name it.
bool HasStream(AVFormatContext* input, int stream, std::int64_t maxPixels);

// Whether the input can seek: its I/O context can, or it has none (a demuxer that reads by its
// own means seeks by its own rule).
bool Seekable(const AVFormatContext* input);

// The video stream's duration in ms, or -1 if not known.
std::int32_t DurationMs(const AVFormatContext* input, const AVStream* stream);

// The stream's frame rate, or 25 where the container does not say.
AVRational FrameRate(const AVStream* stream);

// The video stream's times, in its time base, and how it is read and shown.
struct Timeline {
  int stream = -1;
  AVRational timeBase{1, 1};
  std::int64_t startUs = 0;               // where the file starts, in microseconds
  std::int64_t startTs = 0;               // the first frame's time
  std::int64_t endTs = INT64_MAX;         // the last frame's, as far as known
  std::int64_t claimedEndTs = INT64_MAX;  // where the container says the data ends
  std::int64_t frameTicks = 0;            // one frame's time
  // A raw elementary stream: its packets carry no time (H.264, HEVC) or one its parser makes up,
  // which a seek loses (MPEG-1/2). It is read once from the start, and a frame without a time
  // comes a frame after the one before, as the ffmpeg tool times it.
  bool untimed = false;
  // Its frames are encrypted (Matroska names their key): no decoder reads them without it.
  bool encrypted = false;
  Orientation orientation;  // how its pictures are shown
};

Timeline TimelineOf(const AVFormatContext* input, int stream, std::int32_t durationMs);

}  // namespace snapshot
