// One decoder of the decode stage: a codec on one or more frame threads (and, made when first
// needed, one on a single thread for batches that end in the last frame), decoding the batches it
// is given. It decodes only what the points need, judges each frame at a point whole or not
// (decode/damage_tracker.h), and hands the whole ones to its sink. Thread safety: one thread
// uses a decoder; it shares only the verdicts and the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "decode/damage_tracker.h"
#include "decode/frame_sink.h"
#include "ffmpeg_log.h"
#include "ffmpeg_owners.h"
#include "input/input.h"
#include "outcome/verdicts.h"
#include "read/batch.h"

namespace snapshot {

class Decoder {
 public:
  // maxPixels: the largest picture it may decode.
  Decoder(const Timeline& timeline, AVRational packetTimeBase, int threads, std::int64_t maxPixels,
          Verdicts* verdicts, FrameSink* sink);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Opens a codec for par. False if it cannot.
  bool Open(const AVCodecParameters* par);
  // The frame threads of its codec.
  int threads() const { return threads_; }
  // Opens its codec again on more frame threads, for the batches to come. False if it cannot
  // (the next batch opens one on the threads it had).
  bool Widen(int threads);
  // Lets its codecs go (their pictures and threads) while no batch is left for it; the next
  // batch opens a codec again.
  void Release();
  // Decodes the batch and answers the targets it reaches. False if its start cannot be trusted
  // for these targets (the seek went past the frame wanted): the group is to be read again from
  // further back.
  bool Decode(Batch* batch);

 private:
  // A frame at points, held until the packets decoded before it are judged.
  struct Held {
    FramePtr frame;
    std::vector<const Target*> targets;
  };
  // One batch being decoded.
  struct Pass {
    Batch& batch;
    const std::vector<Target>& targets;
    std::size_t next = 0;  // the first target not yet answered (or held)
    bool firstFrame = true;
    std::deque<Held> held;
    std::int64_t lastShown = AV_NOPTS_VALUE;  // the time of the last frame out
  };
  enum class Step { kMore, kDone, kUntrusted, kFailed };

  // A codec of the stream on this many frame threads; null if it cannot be opened.
  CodecPtr OpenCodec(int threads);

  // Sends packet (null: the end), taking frames out first where the decoder is full.
  Step Send(Pass* pass, AVPacket* packet);
  // Whether the codec's answer rc reports damaged data (noted); false for success, the end, a
  // full codec and a failure of its own (memory, noted as failure_).
  bool Damaged(int rc);
  // The pass's points not yet answered are not decoded, for failure_.
  void GiveFailure(Pass* pass);
  // Takes the frames the codec has ready and answers the targets they show.
  Step ReceiveFrames(Pass* pass);
  Step OnFrame(Pass* pass);
  // At the batch's end: at the stream's end what is left gets the last frame, unless the data
  // stopped short.
  Step AtEnd(Pass* pass);
  // Answers the held frames that can be judged now; all of them once every frame is out.
  void AnswerHeld(Pass* pass, bool allOut);
  // Takes the frames still in the codec, for what they say of the held ones; whether one came.
  bool Drain();
  // Skips targets answered before; true if some are left.
  bool SkipAnswered(Pass* pass) const;
  // Answers target with frame, judged now (DamageTracker::StandsFrom).
  void Answer(const AVFrame* frame, const Target& target);

  // The codecs' log (theirs and their frame threads'): each error, with the place of the packet
  // the logging thread decodes, to the damage tracker. The codecs' opaque is this hook.
  class CodecLog : public LogHook {
   public:
    explicit CodecLog(DamageTracker* damage) : damage_(*damage) {}
    void OnLog(void* object, int level, const char* format, va_list args) override;

   private:
    DamageTracker& damage_;
  };

  const Timeline& timeline_;
  const AVRational packetTimeBase_;
  int threads_;
  const std::int64_t maxPixels_;
  Verdicts& verdicts_;
  FrameSink& sink_;
  const AVCodecParameters* par_ = nullptr;
  CodecPtr threaded_;
  CodecPtr single_;                  // made for a batch that ends in the last frame
  AVCodecContext* codec_ = nullptr;  // the one the batch runs on
  FramePtr frame_;
  FramePtr last_;
  DamageTracker damage_;  // which frames of the batch are damaged
  CodecLog codecLog_{&damage_};
  LogRoute codecLogRoute_{&codecLog_, &codecLog_};
  std::string failure_;  // why the codec failed, in words; empty if it did not
  bool fed_ = false;     // the batch sent the codec a packet
};

}  // namespace snapshot
