// One decoder of the stills: its own demuxer, a decoder on one or more frame threads and a JPEG
// writer, made once for all its groups. Thread safety: one thread uses a decoder; decoders
// share only the outcome's points, each written by the one decoder running its group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "damage_tracker.h"
#include "ffmpeg_owners.h"
#include "groups.h"
#include "input.h"
#include "jpeg_writer.h"
#include "keyframe_index.h"
#include "outcome.h"
#include "output_file.h"
#include "request.h"

namespace snapshot {

class Decoder {
 public:
  // maxPixels: the largest picture it may decode. Writes each point's outcome into points.
  Decoder(const Request& request, const OutputFolder& folder, const Timeline& timeline,
          const KeyframeIndex& index, int threads, std::int64_t maxPixels,
          std::vector<PointOutcome>* points);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Takes over input (probed or not) and opens a decoder for par. False if it cannot.
  bool Open(InputPtr input, const AVCodecParameters* par);
  // Decodes the group's targets and writes their stills.
  void Run(const Group& group);

 private:
  // Where a pass starts.
  struct Seek {
    enum class Kind { kReadOn, kStart, kTime, kByte } kind;
    std::int64_t at;
  };
  // One pass over the stream after a seek.
  struct Pass {
    const Group& group;
    std::size_t next;  // the first target not yet answered
    bool fromStart;    // the pass began at the start: no earlier frame was skipped
    bool firstFrame = true;
    bool keySeen = false;  // a keyframe packet has been read (or the pass began at the start)
    bool readFailed = false;
    std::int64_t dataEnd = INT64_MIN;  // the latest packet end read
  };
  enum class Step { kMore, kDone, kUntrusted, kFailed };

  // A decoder of the stream on this many frame threads; null if it cannot be opened.
  CodecPtr OpenCodec(int threads);

  // Decodes from seek on; false if the seek cannot be trusted for these targets.
  bool Decode(const Group& group, Seek seek);
  // Positions the demuxer and empties the decoder; true if the pass starts at the start.
  bool SeekTo(Seek seek);
  // The next packet to decode into packet_: 0, the demuxer's error at its end, or kLandedPast
  // where the seek landed on a keyframe past the target.
  int NextPacket(Pass* pass);
  // The next packet of the video stream from the demuxer into packet_.
  int ReadVideoPacket(Pass* pass);
  // Sends packet_ (null: the end), taking frames out first where the decoder is full.
  Step Send(Pass* pass, bool end);
  // Whether the decoder's answer rc reports damaged data (noted); false for success, the end,
  // a full decoder and a failure of its own (memory, noted as failure_).
  bool Damaged(int rc);
  // The pass's points not yet answered get failure_ as their reason.
  void NoteFailure(const Pass& pass);
  // Takes the frames the decoder has ready and answers the targets they show.
  Step ReceiveFrames(Pass* pass);
  Step OnFrame(Pass* pass);
  // At the end of the stream: what is left gets the last frame, unless the data stopped short.
  Step AtEnd(Pass* pass);
  // Skips targets answered before; true if some are left.
  bool SkipAnswered(Pass* pass) const;
  // standsFrom: the earliest target time the frame may answer (DamageTracker::StandsFrom).
  void Answer(const AVFrame* frame, std::int64_t standsFrom, const Target& target);

  const Request& request_;
  const OutputFolder& folder_;
  const Timeline timeline_;
  const KeyframeIndex& index_;
  const int threads_;
  const std::int64_t maxPixels_;
  std::vector<PointOutcome>& points_;
  InputPtr input_;
  const AVCodecParameters* par_ = nullptr;
  CodecPtr threaded_;
  CodecPtr single_;                  // made for a group that ends in the last frame
  AVCodecContext* codec_ = nullptr;  // the one the group runs on
  FramePtr frame_;
  FramePtr last_;
  std::int64_t lastStandsFrom_ = INT64_MAX;
  PacketPtr packet_;
  // An input read once: the packets from the last keyframe before the pending target, held
  // undecoded until one reaches it; a later keyframe before it drops them.
  bool holding_ = true;
  std::deque<PacketPtr> held_;
  std::int64_t heldBytes_ = 0;
  std::deque<PacketPtr> release_;  // held packets now to be decoded, in order
  DamageTracker damage_;           // which frames of the pass are damaged
  std::string failure_;            // why the decoder failed, in words; empty if it did not
  JpegWriter jpeg_;
};

}  // namespace snapshot
