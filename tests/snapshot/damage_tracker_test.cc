// Which frames stand for which points after damage, by decode order: the tracker fed packets,
// errors and frames as a decoder with frame threads hands them over, late and reordered, and
// asked about each frame once it can judge it.
#include "decode/damage_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "read/packet_loss.h"

namespace {

constexpr std::int64_t kWhole = INT64_MIN, kDamaged = INT64_MAX;

// One step of a decode: a packet sent, an error returned or logged, or a frame received.
struct Step {
  enum Kind { kPacket, kError, kLogged, kFrame } kind;
  std::int64_t place = 0;            // kFrame, kLogged: the packet meant (1-based, in decode order)
  std::int64_t pts = 0;              // kPacket, kFrame
  int flags = 0;                     // kPacket: AV_PKT_FLAG_*; kFrame: AV_FRAME_FLAG_*
  bool lossBefore = false;           // kPacket: packets before it lost
  std::int64_t standsFrom = kWhole;  // kFrame: what the tracker should answer
  snapshot::DamageTracker::Logged what = snapshot::DamageTracker::Logged::kDamage;  // kLogged
};

Step Packet(std::int64_t pts, int flags = 0) { return {Step::kPacket, 0, pts, flags}; }
Step AfterLoss(std::int64_t pts, int flags = 0) { return {Step::kPacket, 0, pts, flags, true}; }
Step Frame(std::int64_t place, std::int64_t pts, std::int64_t standsFrom, int flags = 0) {
  return {Step::kFrame, place, pts, flags, false, standsFrom};
}
Step Logged(std::int64_t place,
            snapshot::DamageTracker::Logged what = snapshot::DamageTracker::Logged::kDamage) {
  return {Step::kLogged, place, 0, 0, false, kWhole, what};
}

TEST(DamageTrackerTest, FramesStandOnlyForPointsNoDamageLiesBefore) {
  const Step error{Step::kError};
  const int key = AV_PKT_FLAG_KEY, cut = AV_PKT_FLAG_CORRUPT;
  const auto unheld = snapshot::DamageTracker::Logged::kUnheldReference,
             missing = snapshot::DamageTracker::Logged::kFramesMissing;
  const struct {
    const char* name;
    int threads;
    std::vector<Step> steps;
  } cases[] = {
      {"a cut packet: its frame and those after it until a keyframe",
       1,
       {Packet(0, key), Packet(10), Frame(1, 0, kWhole), Packet(20, cut), Frame(2, 10, 10),
        Packet(30), Frame(3, 20, kDamaged), Packet(40, key), Frame(4, 30, kDamaged), Packet(50),
        Frame(5, 40, 40), Frame(6, 50, 40)}},
      {"an open GOP's leading frame, decoded after the keyframe, shown before it",
       1,
       {Packet(0, key), Packet(10, cut), Packet(40, key), Packet(30), Frame(1, 0, 0),
        Frame(2, 10, kDamaged), Frame(4, 30, kDamaged), Frame(3, 40, 40)}},
      {"an error four threads late: a keyframe sent before it came does not clear it",
       4,
       {Packet(0, key), Packet(10), Packet(20), Packet(30, key), Packet(40), Packet(50), error,
        Frame(1, 0, kWhole), Frame(2, 10, kDamaged), Frame(4, 30, kDamaged), Frame(6, 50, kDamaged),
        Packet(60, key), Frame(7, 60, 60)}},
      {"an error a frame thread logged counts from the packet it decoded, late or not",
       2,
       {Packet(0, key), Packet(10), Packet(20), Packet(30), Logged(3), Frame(1, 0, kWhole),
        Frame(2, 10, kWhole), Frame(3, 20, kDamaged), Packet(40, key), Frame(4, 30, kDamaged),
        Frame(5, 40, 40)}},
      {"a frame flagged concealed, and those after it",
       1,
       {Packet(0, key), Frame(1, 0, kWhole), Packet(10),
        Frame(2, 10, kDamaged, AV_FRAME_FLAG_CORRUPT), Packet(20), Frame(3, 20, kDamaged)}},
      {"packets lost before a packet: it and what follows, to a keyframe",
       1,
       {Packet(0, key), Frame(1, 0, kWhole), Packet(10), Frame(2, 10, kWhole), AfterLoss(50),
        Frame(3, 50, kDamaged), Packet(100, key), Frame(4, 100, 100)}},
      {"packets lost before a keyframe: it stands only for points from its own time",
       1,
       {Packet(0, key), Frame(1, 0, kWhole), AfterLoss(50, key), Frame(2, 50, 50), Packet(60),
        Frame(3, 60, 50)}},
      {"timestamps that jump, go back or crowd are no damage",
       1,
       {Packet(0, key), Packet(90), Packet(95), Packet(40), Frame(1, 0, kWhole),
        Frame(4, 40, kWhole), Frame(2, 90, kWhole), Frame(3, 95, kWhole)}},
      {"a decode begun at an open GOP: leading frames withheld, what is said of them and of "
       "references never held no damage, until the next keyframe",
       2,
       {Packet(100, key),
        Logged(1, missing),
        Logged(1, unheld),
        Packet(70),
        Packet(80),
        Logged(2),
        Packet(130),
        Logged(3),
        Packet(110),
        Logged(4, unheld),
        Frame(2, 70, kDamaged),
        Frame(3, 80, kDamaged),
        Frame(1, 100, kWhole),
        Frame(5, 110, kWhole),
        Frame(4, 130, kWhole),
        Packet(200, key),
        Packet(170),
        Logged(7, unheld),
        Frame(7, 170, kDamaged),
        Frame(6, 200, kWhole)}},
      {"frames decoded before a loss but shown after it stand only from their own time",
       1,
       {Packet(0, key), Frame(1, 0, kWhole), Packet(30), Packet(10), Frame(3, 10, kWhole),
        Packet(20, cut), Frame(4, 20, kDamaged), Frame(2, 30, 30), Packet(60, key),
        Frame(5, 60, 60)}},
      {"a B-frame out before the P-frame it refers to, which comes out flagged: judged after it",
       1,
       {Packet(0, key), Packet(30), Packet(10), Packet(20), Frame(1, 0, kWhole),
        Frame(3, 10, kDamaged), Frame(4, 20, kDamaged),
        Frame(2, 30, kDamaged, AV_FRAME_FLAG_CORRUPT)}},
      {"frames missing by the stream's own numbering, past the first keyframe",
       1,
       {Packet(0, key), Frame(1, 0, kWhole), Packet(10), Logged(2, missing), Frame(2, 10, kDamaged),
        Packet(20), Frame(3, 20, kDamaged), Packet(30, key), Frame(4, 30, 30)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot::DamageTracker tracker;
    tracker.Reset(c.threads);
    std::int64_t sent = 0;
    // Frames out, judged in turn once they can be, as the decoder does (all at the end).
    std::deque<std::pair<AVFrame, std::int64_t>> held;
    const auto judge = [&](bool allOut) {
      while (!held.empty() && (allOut || tracker.Judgeable(held.front().first))) {
        SCOPED_TRACE("frame " + std::to_string(held.front().first.pts));
        EXPECT_EQ(tracker.StandsFrom(held.front().first), held.front().second);
        held.pop_front();
      }
    };
    for (const Step& s : c.steps) {
      if (s.kind == Step::kPacket) {
        AVPacket packet{};
        packet.pts = s.pts;
        packet.flags = s.flags;
        if (s.lossBefore) snapshot::MarkLossBefore(&packet);
        EXPECT_EQ(tracker.OnPacket(packet), ++sent);
      } else if (s.kind == Step::kError) {
        tracker.OnError();
      } else if (s.kind == Step::kLogged) {
        tracker.OnLogged(s.place, s.what);
      } else {
        AVFrame frame{};
        frame.pts = s.pts;
        frame.reordered_opaque = s.place;
        frame.flags = s.flags;
        tracker.OnFrameOut(frame);
        held.emplace_back(frame, s.standsFrom);
      }
      judge(false);
    }
    judge(true);
  }
}

// A frame at a point that never came out, with no damage met: the decoder dropped it as not
// whole (FFmpeg's H.264 after a start at an I-frame that is no IDR), so the decode must begin
// earlier. Leading frames are withheld anyway, discarded ones never shown.
TEST(DamageTrackerTest, FramesDroppedWithoutDamageAreFound) {
  const int key = AV_PKT_FLAG_KEY, discard = AV_PKT_FLAG_DISCARD;
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::int64_t from, until;
    bool dropped;
  } cases[] = {
      {"B-frames after the second I-frame, out no more",
       {Packet(20, key), Packet(10), Packet(0), Packet(50, key), Packet(40), Packet(30),
        Frame(1, 20, kWhole), Frame(4, 50, kWhole)},
       35,
       50,
       true},
      {"none shown between the points and the frame",
       {Packet(20, key), Packet(50, key), Packet(40), Packet(30), Frame(1, 20, kWhole),
        Frame(4, 50, kWhole)},
       21,
       30,
       false},
      {"leading frames withheld",
       {Packet(20, key), Packet(10), Packet(0), Frame(1, 20, kWhole)},
       0,
       20,
       false},
      {"a frame not to be shown",
       {Packet(20, key), Packet(30, discard), Packet(40), Frame(1, 20, kWhole),
        Frame(3, 40, kWhole)},
       25,
       40,
       false},
      {"damage met: the damage says it",
       {Packet(20, key), Packet(30, AV_PKT_FLAG_CORRUPT), Packet(40), Frame(1, 20, kWhole),
        Frame(3, 40, kWhole)},
       25,
       40,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot::DamageTracker tracker;
    tracker.Reset(1);
    for (const Step& s : c.steps) {
      if (s.kind == Step::kPacket) {
        AVPacket packet{};
        packet.pts = s.pts;
        packet.flags = s.flags;
        tracker.OnPacket(packet);
      } else {
        AVFrame frame{};
        frame.pts = s.pts;
        frame.reordered_opaque = s.place;
        tracker.OnFrameOut(frame);
      }
    }
    EXPECT_EQ(tracker.Dropped(c.from, c.until), c.dropped);
  }
}

}  // namespace
