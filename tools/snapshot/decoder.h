// One decoder of the stills: its own demuxer, a decoder on one or more frame threads and a JPEG
// writer, made once for all its groups. Thread safety: one thread uses a decoder; decoders
// share only their targets, each written by the one decoder whose group holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffmpeg_owners.h"
#include "input.h"
#include "jpeg_writer.h"
#include "request.h"

namespace snapshot {

// One time point: where its still comes from and where it goes.
struct Target {
  std::size_t index;  // position in the request, names the file
  std::int64_t ts;    // first frame with pts >= ts, in the stream's time base
  bool last;          // past the end: the last frame
  std::int64_t key;   // timestamp of the index entry it is decoded from (groups targets)
  bool done = false;
  bool writeFailed = false;
  bool pastData = false;    // lies past the data of a damaged file: no frame to show
  double frameSeconds = 0;  // when done: the shown frame's time from the stream's start
};

// Targets decoded from one keyframe, in ascending ts.
struct Group {
  std::vector<Target*> targets;
  bool keepLast = false;  // may run into the end: keep the latest frame for what is left
  std::int64_t cost = 0;  // stream time from the keyframe to the last target
};

class Decoder {
 public:
  // maxPixels: the largest picture it may decode.
  Decoder(const Request& request, const Timeline& timeline, int threads, std::int64_t maxPixels);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Takes over input (probed or not) and opens a decoder for par. False if it cannot.
  bool Open(InputPtr input, const AVCodecParameters* par);
  // Decodes the group's targets; writes each still.
  void Run(Group* group);

 private:
  // One pass over the stream after a seek.
  struct Pass {
    std::vector<Target*>& targets;
    std::size_t next;        // the first target not yet written
    bool fromStart;          // the pass began at the start: no earlier frame was skipped
    bool firstFrame = true;  // no frame received yet
    bool draining = false;   // the input has ended, the decoder is giving what it holds
    bool readFailed = false;
    std::int64_t dataEnd = INT64_MIN;  // the latest packet end read
  };
  enum class Step { kMore, kDone, kUntrusted };

  // Seeks to seekTs (INT64_MIN: the start; kReadOn: no seek) and decodes forward; false if the
  // seek cannot be trusted for these targets.
  bool Decode(Group* group, std::int64_t seekTs);
  // Seeks; true if the pass starts at the start of the stream.
  bool SeekTo(std::int64_t seekTs);
  // Reads the next packet of the stream into the decoder, or starts draining.
  void Feed(Pass* pass);
  // Takes the frames the decoder has ready and writes the targets they answer.
  Step Receive(Group* group, Pass* pass);
  // At the end of the stream: what is left gets the last frame, unless the data stopped short.
  Step AtEnd(Pass* pass);
  void Emit(const AVFrame* frame, Target* target);

  const Request& request_;
  const Timeline timeline_;
  const int threads_;
  const std::int64_t maxPixels_;
  InputPtr input_;
  CodecPtr codec_;
  FramePtr frame_;
  FramePtr last_;
  PacketPtr packet_;
  JpegWriter jpeg_;
};

}  // namespace snapshot
