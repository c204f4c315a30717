// Which frames of a decode are damaged. A frame is damaged if the decoder flags it (corrupt,
// concealed), if its packet was found cut by the demuxer, or if it was decoded after a packet
// the decoder reported damaged (an error it returned) and before the next keyframe decoded
// since: frames are predicted from the ones before them, and FFmpeg flags only the frame it
// concealed, not those predicted from it. A frame shown before that keyframe though decoded
// after it (an open GOP's leading frames) still refers to what came before, and stays damaged.
//
// Where the container marks no loss (MPEG-TS keeps its packets' headers whole while their
// payload is gone), a gap in the packets' decode times is damage: the frames there are lost,
// and what follows them refers to them or, at a keyframe, stands for what they showed.
//
// A point is the first frame at or after its time; a whole frame after a keyframe that ended a
// damage stands only for points from that keyframe on, as the frames before it are damaged or
// lost (dropped data leaves no frame at all).
//
// A decoder reports most damage only in its log ("error while decoding MB", "co located POCs
// unavailable") and conceals it; its frame threads log it too, where the frame's own flags are
// lost. Those messages reach the tracker (the codec's opaque) and count as errors returned.
//
// It works by decode order: each packet is given its place (the codec's reordered_opaque, which
// FFmpeg carries to the frame made from it, through frame threads too). An error the decoder
// returns names no packet: with frame threads it comes back as many packets late as there are
// threads, so it is taken to start at the oldest packet that may be in flight and to end at the
// newest sent, and only a keyframe sent after that clears it.
//
// Thread safety: belongs to the decoder that feeds it; OnLoggedError may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace snapshot {

class DamageTracker {
 public:
  // A new pass over the stream (after a seek and a flush) on a decoder of this many frame
  // threads (1: none): nothing before counts. gapTicks: one frame's time where a gap in the
  // packets' decode times means packets were lost (a container that marks no loss), else 0.
  void Reset(int threads, std::int64_t gapTicks);
  // Before packet is sent: its place in decode order, for the codec's reordered_opaque.
  std::int64_t OnPacket(const AVPacket& packet);
  // The decoder returned an error for one of the packets sent so far.
  void OnError();
  // The decoder logged an error (from any of its threads): damage it met and concealed. Taken
  // as an error returned, at the next packet or frame. Safe from any thread.
  void OnLoggedError() { logged_.store(true, std::memory_order_relaxed); }
  // The earliest time (the stream's) whose still frame may be, frame's reordered_opaque being
  // what OnPacket gave: INT64_MIN for a frame decoded with no damage before it; the keyframe's
  // time where a keyframe since the damage made it whole again (what lies before that
  // keyframe was damaged or lost with it); INT64_MAX for a damaged frame.
  std::int64_t StandsFrom(const AVFrame& frame);

 private:
  // Packets from..through in decode order, one of which is damaged: frames from `from` on are
  // damaged until a keyframe after `through`.
  struct Damage {
    std::int64_t from, through;
  };
  struct Keyframe {
    std::int64_t place, pts;
  };

  // Takes in an error logged since the last look.
  void TakeLogged();

  std::atomic<bool> logged_{false};
  int threads_ = 1;
  std::int64_t gapTicks_ = 0;
  std::int64_t lastDts_ = AV_NOPTS_VALUE;  // the last packet's decode time
  std::int64_t sent_ = 0;                  // the place of the last packet sent; from 1
  std::vector<Damage> damage_;
  std::vector<Keyframe> keyframes_;  // sent since the first damage of the pass
};

}  // namespace snapshot
