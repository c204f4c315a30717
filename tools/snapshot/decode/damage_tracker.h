// Which frames of a decode are damaged, in the stream's own terms: data that is missing or
// wrong. A frame is damaged if the decoder flags it (corrupt, concealed), if its packet lost data
// in the container (read/packet_loss.h), if the decoder reported an error for it or for a packet
// decoded before it since the last keyframe: frames are predicted from the ones before them, and
// FFmpeg flags only the frame it concealed, not those predicted from it. A frame shown before
// that keyframe though decoded after it (an open GOP's leading frames) still refers to what came
// before, and stays damaged. Where the container lost packets before one (a Matroska cluster
// it could not read), what follows refers to them or, at a keyframe, stands for what they showed.
// Timing is no sign of loss: variable frame rates, jitter, pulldown and timestamp jumps are not
// damage.
//
// A point is the first frame at or after its time; a whole frame after a keyframe that ended a
// damage stands only for points from that keyframe on, as the frames before it are damaged or
// lost (dropped data leaves no frame at all). For the same reason a whole frame decoded before
// frames were lost but out of the decoder only after that stands only for points from its own
// time on: the lost ones may have been shown before it.
//
// A frame is judged only once every packet decoded before it is: its frame came out (with its
// own flags) or can no longer come. So a B-frame out before the flagged P-frame it refers to
// is judged after it, and the answer does not depend on the order frames come out in.
//
// Where a decode begins past the stream's start: frames shown before the first keyframe though
// decoded after it (leading frames) refer to frames before the start and are withheld; what the
// decoder says of them, of the frames missing before that keyframe, and of references it was
// told to drop and never had ("mmco: unref short failure", as `ffmpeg -ss` logs too) before the
// next keyframe, is not damage: from the keyframe on the frames are whole.
//
// A decoder reports most damage only in its log ("error while decoding MB", "co located POCs
// unavailable") and conceals it; its frame threads log it too, where the frame's own flags are
// lost. Those messages reach the tracker with the place of the packet the logging thread was
// decoding.
//
// It works by decode order: each packet is given its place (the codec's reordered_opaque, which
// FFmpeg carries to the frame made from it and to the frame threads' contexts). An error the
// decoder returns names no packet: with frame threads it comes back as many packets late as there
// are threads, so it is taken to start at the oldest packet that may be in flight and to end at
// the newest sent, and only a keyframe sent after that clears it.
//
// Thread safety: belongs to the decoder that feeds it; OnLogged may come from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace snapshot {

class DamageTracker {
 public:
  // What a decoder's logged error says.
  enum class Logged {
    kDamage,           // damage met and concealed
    kFramesMissing,    // frames before this one are missing (H.264's frame numbers skip)
    kUnheldReference,  // a reference it was told to drop or count and never had
  };

  // A new pass over the stream (after a seek and a flush) on a decoder of this many frame
  // threads (1: none): nothing before counts.
  void Reset(int threads);
  // Before packet is sent: its place in decode order, for the codec's reordered_opaque.
  std::int64_t OnPacket(const AVPacket& packet);
  // The decoder returned an error for one of the packets sent so far.
  void OnError();
  // The decoder logged an error decoding the packet at place (what OnPacket gave; anything else
  // counts as an error returned). Taken in at the next packet or frame. Safe from any thread.
  void OnLogged(std::int64_t place, Logged what);
  // A frame came out of the decoder: its own flags are taken in.
  void OnFrameOut(const AVFrame& frame);
  // Whether every packet decoded before the frame that came out is judged: its frame came out,
  // or it can no longer come (a frame shown after it did; it is past the decoder's reach), so
  // that no flag of theirs that would damage this frame is still to come.
  bool Judgeable(const AVFrame& frame);
  // The earliest time (the stream's) whose still frame may be, frame's reordered_opaque being
  // what OnPacket gave (REQUIRES: it came out, OnFrameOut; it is judged once Judgeable, or at the
  // end of a pass, when every frame is out): INT64_MIN for a frame decoded with no damage before
  // it; the keyframe's time where a keyframe since the damage made it whole again (what lies before
  // that keyframe was damaged or lost with it); INT64_MAX for a damaged or leading frame.
  std::int64_t StandsFrom(const AVFrame& frame);
  // Whether a packet of the pass to be shown at or after from and before until gave no frame
  // though nothing damaged was met: the decoder dropped it as not whole, as FFmpeg's H.264
  // decoder drops B-frames after a start at an I-frame that is no IDR (an open GOP). REQUIRES:
  // every frame shown before until that is to come out is out (OnFrameOut).
  bool Dropped(std::int64_t from, std::int64_t until) const;

 private:
  // Packets from..through in decode order, one of which is damaged: frames from `from` on are
  // damaged until a keyframe after `through`.
  struct Damage {
    std::int64_t from, through;
  };
  struct Keyframe {
    std::int64_t place, pts;
  };
  struct LoggedAt {
    std::int64_t place;
    Logged what;
  };

  // Takes in the errors logged since the last look.
  void TakeLogged();
  // StandsFrom for a whole frame, by the damage decoded before it.
  std::int64_t AfterDamage(std::int64_t place, std::int64_t pts) const;
  // The place of the packet frame came from.
  std::int64_t PlaceOf(const AVFrame& frame) const;
  static bool Corrupt(const AVFrame& frame);
  // Whether the packet at place has been judged (Judgeable).
  bool Judged(std::int64_t place) const;
  // Whether the packet at place lies before the pass's second keyframe.
  bool InFirstGop(std::int64_t place) const;
  // Whether the packet at place, shown at pts, is a leading frame of the pass's first keyframe.
  bool Leading(std::int64_t place, std::int64_t pts) const;

  std::mutex loggedMutex_;
  std::vector<LoggedAt> logged_;  // guarded by loggedMutex_
  int threads_ = 1;
  std::int64_t sent_ = 0;                              // the place of the last packet sent; from 1
  std::int64_t firstKey_ = 0, secondKey_ = INT64_MAX;  // places of the pass's first keyframes
  std::int64_t firstKeyPts_ = AV_NOPTS_VALUE;
  std::vector<std::int64_t> pts_;          // per place, its packet's pts
  std::vector<bool> discarded_;            // per place, whether its frame is not to be shown
  std::vector<std::int64_t> sentWhenOut_;  // per place, sent_ when its frame came out; 0: not yet
  std::int64_t judgedThrough_ = 0;         // every place up to this one is judged
  std::int64_t latestOutPts_ = AV_NOPTS_VALUE;
  std::vector<Damage> damage_;
  std::vector<std::int64_t> losses_;  // places of packets frames before which may be lost
  std::vector<Keyframe> keyframes_;   // sent since the first damage of the pass
};

}  // namespace snapshot
