#include "decode/damage_tracker.h"

#include <algorithm>
#include <utility>

#include "read/packet_loss.h"

namespace snapshot {

void DamageTracker::TakeLogged() {
  std::vector<LoggedAt> logged;
  {
    std::lock_guard<std::mutex> lock(loggedMutex_);
    logged.swap(logged_);
  }
  for (const LoggedAt& l : logged) {
    if (l.place <= 0 || l.place > sent_) {
      OnError();
      continue;
    }
    // What refers to the time before the start is no damage: the leading frames are withheld,
    // and the frames and references the first keyframe's decode never had were before it.
    if (InFirstGop(l.place) && (Leading(l.place, pts_[static_cast<std::size_t>(l.place - 1)]) ||
                                (l.what == Logged::kFramesMissing && l.place == firstKey_) ||
                                l.what == Logged::kUnheldReference))
      continue;
    damage_.push_back({l.place, l.place});
    if (l.what == Logged::kFramesMissing) losses_.push_back(l.place);
  }
}

bool DamageTracker::InFirstGop(std::int64_t place) const { return place < secondKey_; }

bool DamageTracker::Leading(std::int64_t place, std::int64_t pts) const {
  return firstKey_ > 0 && place > firstKey_ && place < secondKey_ && pts != AV_NOPTS_VALUE &&
         firstKeyPts_ != AV_NOPTS_VALUE && pts < firstKeyPts_;
}

void DamageTracker::Reset(int threads) {
  {
    std::lock_guard<std::mutex> lock(loggedMutex_);
    logged_.clear();
  }
  threads_ = std::max(threads, 1);
  sent_ = 0;
  firstKey_ = 0;
  secondKey_ = INT64_MAX;
  firstKeyPts_ = AV_NOPTS_VALUE;
  pts_.clear();
  discarded_.clear();
  sentWhenOut_.clear();
  judgedThrough_ = 0;
  latestOutPts_ = AV_NOPTS_VALUE;
  damage_.clear();
  losses_.clear();
  keyframes_.clear();
}

std::int64_t DamageTracker::OnPacket(const AVPacket& packet) {
  TakeLogged();
  ++sent_;
  const bool key = packet.flags & AV_PKT_FLAG_KEY;
  if (key && firstKey_ == 0) {
    firstKey_ = sent_;
    firstKeyPts_ = packet.pts;
  } else if (key && secondKey_ == INT64_MAX) {
    secondKey_ = sent_;
  }
  pts_.push_back(packet.pts);
  discarded_.push_back(packet.flags & AV_PKT_FLAG_DISCARD);
  sentWhenOut_.push_back(0);
  // Data lost in this packet or before it: the frames there are damaged or gone.
  if (packet.flags & AV_PKT_FLAG_CORRUPT) {
    damage_.push_back({sent_, sent_});
    losses_.push_back(sent_);
  }
  // Packets lost before this one: what it refers to is gone; a keyframe refers to nothing
  // before it, but shows later than the lost frames.
  if (LossBefore(packet)) {
    damage_.push_back({sent_, key ? sent_ - 1 : sent_});
    losses_.push_back(sent_);
  }
  // A keyframe counts only after damage; before it there is nothing to clear.
  if (key && !damage_.empty()) keyframes_.push_back({sent_, packet.pts});
  return sent_;
}

void DamageTracker::OnError() {
  // The packet the error belongs to is among those still in flight: with frame threads one
  // per thread, and one more the decoder may hold.
  damage_.push_back({std::max<std::int64_t>(sent_ - threads_, 1), sent_});
}

void DamageTracker::OnLogged(std::int64_t place, Logged what) {
  std::lock_guard<std::mutex> lock(loggedMutex_);
  logged_.push_back({place, what});
}

std::int64_t DamageTracker::PlaceOf(const AVFrame& frame) const {
  // A frame whose place did not come through is taken as the newest.
  const std::int64_t place = frame.reordered_opaque;
  return place <= 0 || place > sent_ ? sent_ : place;
}

bool DamageTracker::Corrupt(const AVFrame& frame) {
  return (frame.flags & AV_FRAME_FLAG_CORRUPT) || frame.decode_error_flags;
}

void DamageTracker::OnFrameOut(const AVFrame& frame) {
  const std::int64_t place = PlaceOf(frame);
  if (place <= 0) return;
  sentWhenOut_[static_cast<std::size_t>(place - 1)] = sent_;
  if (frame.pts != AV_NOPTS_VALUE)
    latestOutPts_ =
        latestOutPts_ == AV_NOPTS_VALUE ? frame.pts : std::max(latestOutPts_, frame.pts);
  if (Corrupt(frame) && !Leading(place, frame.pts)) damage_.push_back({place, place});
}

bool DamageTracker::Judged(std::int64_t place) const {
  const std::size_t i = static_cast<std::size_t>(place - 1);
  if (sentWhenOut_[i] > 0) return true;
  // Frames come out in the order shown: one shown after it came out, so it gives none (skipped,
  // or lost). Nor does one no longer in the decoder's reach: it reorders at most 16 frames, and
  // holds one more per frame thread.
  constexpr std::int64_t kMostReordered = 16;
  return (pts_[i] != AV_NOPTS_VALUE && latestOutPts_ != AV_NOPTS_VALUE &&
          pts_[i] <= latestOutPts_) ||
         sent_ - place > kMostReordered + threads_;
}

bool DamageTracker::Judgeable(const AVFrame& frame) {
  TakeLogged();
  const std::int64_t place = PlaceOf(frame);
  while (judgedThrough_ + 1 < place && Judged(judgedThrough_ + 1)) ++judgedThrough_;
  return judgedThrough_ + 1 >= place;
}

std::int64_t DamageTracker::StandsFrom(const AVFrame& frame) {
  TakeLogged();
  const std::int64_t place = PlaceOf(frame);
  const std::int64_t pts = frame.pts;
  if (Leading(place, pts) || Corrupt(frame)) return INT64_MAX;
  const std::int64_t from = AfterDamage(place, pts);
  // Decoded before a loss, out only after it: the lost frames may have been shown first. (One out
  // before the packet after the loss was sent shows before every frame decoded after it.)
  const std::int64_t sentWhenOut =
      place > 0 ? sentWhenOut_[static_cast<std::size_t>(place - 1)] : sent_;
  for (std::int64_t loss : losses_)
    if (place < loss && loss <= sentWhenOut)
      return pts == AV_NOPTS_VALUE ? INT64_MAX : std::max(from, pts);
  return from;
}

bool DamageTracker::Dropped(std::int64_t from, std::int64_t until) const {
  if (!damage_.empty()) return false;
  for (std::size_t i = 0; i < pts_.size(); ++i) {
    const std::int64_t place = static_cast<std::int64_t>(i) + 1;
    if (sentWhenOut_[i] == 0 && !discarded_[i] && pts_[i] != AV_NOPTS_VALUE && pts_[i] >= from &&
        pts_[i] < until && !Leading(place, pts_[i]))
      return true;
  }
  return false;
}

std::int64_t DamageTracker::AfterDamage(std::int64_t place, std::int64_t pts) const {
  // The damage before the frame that ends last: a keyframe past it ends all before it too.
  std::int64_t through = 0;
  for (const Damage& d : damage_)
    if (d.from <= place) through = std::max(through, d.through);
  if (through == 0) return INT64_MIN;
  for (const Keyframe& k : keyframes_) {
    if (k.place <= through || k.place > place) continue;
    if (k.pts == AV_NOPTS_VALUE || pts == AV_NOPTS_VALUE) return INT64_MIN;
    if (pts >= k.pts) return k.pts;
  }
  return INT64_MAX;
}

}  // namespace snapshot
