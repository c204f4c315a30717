#include "decode/damage_tracker.h"

#include <algorithm>

namespace snapshot {

void DamageTracker::TakeLogged() {
  if (logged_.exchange(false, std::memory_order_relaxed)) OnError();
}

void DamageTracker::Reset(int threads, std::int64_t gapTicks) {
  logged_.store(false, std::memory_order_relaxed);
  threads_ = std::max(threads, 1);
  gapTicks_ = gapTicks;
  lastDts_ = AV_NOPTS_VALUE;
  damage_.clear();
  keyframes_.clear();
}

std::int64_t DamageTracker::OnPacket(const AVPacket& packet) {
  TakeLogged();
  ++sent_;
  const bool key = packet.flags & AV_PKT_FLAG_KEY;
  if (packet.flags & AV_PKT_FLAG_CORRUPT) damage_.push_back({sent_, sent_});
  // Frames lost before this packet: what it refers to is gone; a keyframe refers to nothing
  // before it, but shows later than the lost frames.
  if (gapTicks_ > 0 && packet.dts != AV_NOPTS_VALUE && lastDts_ != AV_NOPTS_VALUE &&
      packet.dts - lastDts_ > gapTicks_ * 3 / 2)
    damage_.push_back({sent_, key ? sent_ - 1 : sent_});
  if (packet.dts != AV_NOPTS_VALUE) lastDts_ = packet.dts;
  // A keyframe counts only after damage; before it there is nothing to clear.
  if (key && !damage_.empty()) keyframes_.push_back({sent_, packet.pts});
  return sent_;
}

void DamageTracker::OnError() {
  // The packet the error belongs to is among those still in flight: with frame threads one
  // per thread, and one more the decoder may hold.
  damage_.push_back({std::max<std::int64_t>(sent_ - threads_, 1), sent_});
}

std::int64_t DamageTracker::StandsFrom(const AVFrame& frame) {
  TakeLogged();
  // A frame whose place did not come through is taken as the newest.
  std::int64_t place = frame.reordered_opaque;
  if (place <= 0 || place > sent_) place = sent_;
  if ((frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags) {
    damage_.push_back({place, place});
    return INT64_MAX;
  }
  // The damage before the frame that ends last: a keyframe past it ends all before it too.
  std::int64_t through = 0;
  for (const Damage& d : damage_)
    if (d.from <= place) through = std::max(through, d.through);
  if (through == 0) return INT64_MIN;
  const std::int64_t pts = frame.pts;
  for (const Keyframe& k : keyframes_) {
    if (k.place <= through || k.place > place) continue;
    if (k.pts == AV_NOPTS_VALUE || pts == AV_NOPTS_VALUE) return INT64_MIN;
    if (pts >= k.pts) return k.pts;
  }
  return INT64_MAX;
}

}  // namespace snapshot
