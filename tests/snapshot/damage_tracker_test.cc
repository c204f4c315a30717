// Which frames stand for which points after damage, by decode order: the tracker fed packets,
// errors and frames as a decoder with frame threads hands them over, late and reordered.
#include "decode/damage_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kWhole = INT64_MIN, kDamaged = INT64_MAX;
constexpr std::int64_t kFrame = 10;  // one frame's time

// One step of a decode: a packet sent, an error returned or logged, or a frame received.
struct Step {
  enum Kind { kPacket, kError, kLogged, kFrame } kind;
  std::int64_t place = 0;  // kFrame: the packet it came from (1-based, in decode order)
  std::int64_t pts = 0;    // kPacket, kFrame
  int flags = 0;           // kPacket: AV_PKT_FLAG_*; kFrame: AV_FRAME_FLAG_*
  std::int64_t dts = AV_NOPTS_VALUE;
  std::int64_t standsFrom = kWhole;  // kFrame: what the tracker should answer
};

Step Packet(std::int64_t pts, int flags = 0, std::int64_t dts = AV_NOPTS_VALUE) {
  return {Step::kPacket, 0, pts, flags, dts};
}
Step Frame(std::int64_t place, std::int64_t pts, std::int64_t standsFrom, int flags = 0) {
  return {Step::kFrame, place, pts, flags, AV_NOPTS_VALUE, standsFrom};
}

TEST(DamageTrackerTest, FramesStandOnlyForPointsNoDamageLiesBefore) {
  const Step error{Step::kError}, logged{Step::kLogged};
  const int key = AV_PKT_FLAG_KEY, cut = AV_PKT_FLAG_CORRUPT;
  const struct {
    const char* name;
    int threads;
    std::int64_t gapTicks;
    std::vector<Step> steps;
  } cases[] = {
      {"a cut packet: its frame and those after it until a keyframe",
       1,
       0,
       {Packet(0, key), Packet(10), Frame(1, 0, kWhole), Packet(20, cut), Frame(2, 10, kWhole),
        Packet(30), Frame(3, 20, kDamaged), Packet(40, key), Frame(4, 30, kDamaged), Packet(50),
        Frame(5, 40, 40), Frame(6, 50, 40)}},
      {"an open GOP's leading frame, decoded after the keyframe, shown before it",
       1,
       0,
       {Packet(0, key), Packet(10, cut), Packet(40, key), Packet(30), Frame(1, 0, kWhole),
        Frame(2, 10, kDamaged), Frame(4, 30, kDamaged), Frame(3, 40, 40)}},
      {"an error four threads late: a keyframe sent before it came does not clear it",
       4,
       0,
       {Packet(0, key), Packet(10), Packet(20), Packet(30, key), Packet(40), Packet(50), error,
        Frame(1, 0, kWhole), Frame(2, 10, kDamaged), Frame(4, 30, kDamaged), Frame(6, 50, kDamaged),
        Packet(60, key), Frame(7, 60, 60)}},
      {"an error logged by a frame thread counts as one returned",
       2,
       0,
       {Packet(0, key), Packet(10), Packet(20), logged, Packet(30), Frame(1, 0, kDamaged),
        Frame(4, 30, kDamaged), Packet(40, key), Frame(5, 40, 40)}},
      {"a frame flagged concealed, and those after it",
       1,
       0,
       {Packet(0, key), Frame(1, 0, kWhole), Packet(10),
        Frame(2, 10, kDamaged, AV_FRAME_FLAG_CORRUPT), Packet(20), Frame(3, 20, kDamaged)}},
      {"packets lost without a trace in the container: a gap in decode times",
       1,
       kFrame,
       {Packet(0, key, 0), Frame(1, 0, kWhole), Packet(10, 0, 10), Frame(2, 10, kWhole),
        Packet(50, 0, 50), Frame(3, 50, kDamaged), Packet(100, key, 100), Frame(4, 100, 100)}},
      {"a gap that ends at a keyframe: it stands only for points from its own time",
       1,
       kFrame,
       {Packet(0, key, 0), Frame(1, 0, kWhole), Packet(50, key, 50), Frame(2, 50, 50),
        Packet(60, 0, 60), Frame(3, 60, 50)}},
      {"no gap where decode times run on",
       1,
       kFrame,
       {Packet(0, key, 0), Packet(10, 0, 10), Packet(20, 0, 20), Frame(1, 0, kWhole),
        Frame(3, 20, kWhole), Frame(2, 10, kWhole)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshot::DamageTracker tracker;
    tracker.Reset(c.threads, c.gapTicks);
    std::int64_t sent = 0;
    for (const Step& s : c.steps) {
      if (s.kind == Step::kPacket) {
        AVPacket packet{};
        packet.pts = s.pts;
        packet.dts = s.dts;
        packet.flags = s.flags;
        EXPECT_EQ(tracker.OnPacket(packet), ++sent);
      } else if (s.kind == Step::kError) {
        tracker.OnError();
      } else if (s.kind == Step::kLogged) {
        tracker.OnLoggedError();
      } else {
        SCOPED_TRACE("frame " + std::to_string(s.pts));
        AVFrame frame{};
        frame.pts = s.pts;
        frame.reordered_opaque = s.place;
        frame.flags = s.flags;
        EXPECT_EQ(tracker.StandsFrom(frame), s.standsFrom);
      }
    }
  }
}

}  // namespace
