// The Snapshot binary end to end: blocks go into the real ring through IPCParamWrite, the
// process beside this test binary takes them, and the stills are read back. The test videos
// carry their frame number as a row of black and white blocks, so a still tells its moment.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exit_codes.h"
#include "input/keyframe_index.h"
#include "os/posix/named_object_path.h"
#include "outcome/result_file.h"
#include "plan/groups.h"
#include "plan/system_limits.h"
#include "process/ffmpeg_settings.h"
#include "process/request.h"
#include "snapshot/jpeg_size.h"
#include "snapshot/result_fields.h"
#include "stills.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/param_block.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"
#include "support/test_video.h"
#include "write/output_file.h"

namespace {

using testing_support::Block;
using testing_support::ExpectedFrame;
using testing_support::FileBytes;
using testing_support::FileNames;
using testing_support::FrameNumber;
using testing_support::GrayPixels;
using testing_support::JpegSize;
using testing_support::MakeVideo;
using testing_support::MeanDifference;
using testing_support::ResultOf;
using testing_support::RunProcess;

constexpr int kProcessTimeoutMs = 120000;
constexpr int kFailureTimeoutMs = 40000;

std::string g_dir;  // scratch directory of this run

std::string NewDir(const std::string& name) {
  const std::string dir = g_dir + "/" + name;
  mkdir(dir.c_str(), 0755);
  return dir;
}

class SnapshotTest : public testing_support::SnapshotRequests {
 protected:
  static void SetUpTestSuite() {
    // As the process does: the tests that run its pipeline here see what it sees.
    snapshot::SetUpFfmpeg();
    char pattern[] = "/tmp/snapshot-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
    // B-frames and a keyframe every 2 s; one without B-frames in MPEG-TS, which has no index
    // and starts at 1.4 s. The same with B-frames in MPEG-TS and in Matroska, which reads its
    // index only when it first seeks, and in Matroska written live, which has no index.
    ASSERT_TRUE(MakeVideo(g_dir + "/b.mp4", 320, 240, 12,
                          "-c:v libx264 -preset medium -x264-params keyint=50:scenecut=0"));
    for (const char* file : {"/b.ts", "/b.mkv"})
      ASSERT_TRUE(MakeVideo(g_dir + file, 320, 240, 12,
                            "-c:v libx264 -preset medium -x264-params keyint=50:scenecut=0"));
    ASSERT_TRUE(MakeVideo(g_dir + "/live.mkv", 320, 240, 12,
                          "-c:v libx264 -preset medium -x264-params keyint=50:scenecut=0 -live 1"));
    ASSERT_TRUE(MakeVideo(g_dir + "/plain.ts", 176, 144, 6,
                          "-c:v libx264 -preset ultrafast -x264-params keyint=40:scenecut=0"));
    // Cut in half, with the index in front claiming all 4 s.
    for (const char* kind : {"mp4", "mkv"}) {
      const std::string whole = g_dir + "/whole." + kind;
      ASSERT_TRUE(
          MakeVideo(whole, 176, 144, 4, "-c:v libx264 -preset ultrafast -movflags +faststart"));
      struct stat st {};
      ASSERT_EQ(stat(whole.c_str(), &st), 0);
      ASSERT_EQ(truncate(whole.c_str(), st.st_size / 2), 0);
      ASSERT_EQ(rename(whole.c_str(), (g_dir + "/half." + kind).c_str()), 0);
    }
    // Index in front, a keyframe every second: readable without seeking.
    ASSERT_TRUE(MakeVideo(g_dir + "/front.mp4", 176, 144, 4,
                          "-c:v libx264 -preset ultrafast -x264-params keyint=25:scenecut=0 "
                          "-movflags +faststart"));
    // MPEG-TS with B-frames cut inside a frame: at an odd offset past the middle.
    {
      ASSERT_TRUE(MakeVideo(g_dir + "/cut.ts", 320, 240, 12,
                            "-c:v libx264 -preset medium -x264-params keyint=50:scenecut=0"));
      struct stat st {};
      ASSERT_EQ(stat((g_dir + "/cut.ts").c_str(), &st), 0);
      ASSERT_EQ(truncate((g_dir + "/cut.ts").c_str(), st.st_size / 2 + 1001), 0);
    }
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kProcessTimeoutMs);
  }
};

// The result file's key of point i's field.
std::string PointKey(std::size_t i, const char* field) {
  return "point." + std::to_string(i) + "." + field;
}

struct VideoCase {
  const char* name;
  const char* file;
  int width, height, frames;
  double startSeconds;
  std::vector<double> points;
};

TEST_F(SnapshotTest, StillsShowTheFrameFfmpegSeeksTo) {
  const VideoCase cases[] = {
      // Unsorted, repeated, on and around keyframes (2 s apart), before the start, past the end.
      {"mp4 with B-frames",
       "b.mp4",
       320,
       240,
       300,
       0,
       {5.5, 0, 1.875, 1.96, 1.99, 2.0, 2.01, -3, 11.96, 11.97, 100, 1.875, 7.04, 3.999, 9.9}},
      {"MPEG-TS with B-frames",
       "b.ts",
       320,
       240,
       300,
       1.4,
       {5.5, 0, 1.875, 1.96, 1.99, 2.0, 2.01, -3, 11.96, 11.97, 100, 1.875, 7.04, 3.999, 9.9}},
      {"Matroska with B-frames",
       "b.mkv",
       320,
       240,
       300,
       0,
       {5.5, 0, 1.875, 1.96, 1.99, 2.0, 2.01, -3, 11.96, 11.97, 100, 1.875, 7.04, 3.999, 9.9}},
      {"Matroska without an index",
       "live.mkv",
       320,
       240,
       300,
       0,
       {5.5, 0, 1.875, 1.96, 1.99, 2.0, 2.01, -3, 11.96, 11.97, 100, 1.875, 7.04, 3.999, 9.9}},
      // Points within a second of each other: a seek to their time, no scan of the file.
      {"MPEG-TS with B-frames, one moment", "b.ts", 320, 240, 300, 1.4, {7.5, 7.04, 7.96}},
      {"MPEG-TS with B-frames, the end", "b.ts", 320, 240, 300, 1.4, {11.97, 100}},
      {"MPEG-TS, one point", "plain.ts", 176, 144, 150, 1.4, {3.3}},
      {"Matroska without an index, one moment", "live.mkv", 320, 240, 300, 0, {9.9, 10.1}},
      // Last: the duration below is its.
      {"MPEG-TS", "plain.ts", 176, 144, 150, 1.4, {0, 0.5, 1.6, 3.3, 5.96, 30}},
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string video = g_dir + "/" + c.file;
    const std::string out = NewDir("stills-" + std::to_string(&c - cases));
    Send(*Block(video, out, "G1", c.points));
    EXPECT_EQ(RunSnapshot(), snapshot::kExitOk);
    std::set<std::string> expectedFiles = {"G1.result"};
    auto result = ResultOf(out, "G1");
    EXPECT_EQ(result["exit"], "0");
    EXPECT_EQ(result["width"], std::to_string(c.width));
    EXPECT_EQ(result["height"], std::to_string(c.height));
    EXPECT_EQ(result["points"], std::to_string(c.points.size()));
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(c.points[i]));
      const std::string still = out + "/" + snapshot::StillName("G1", i);
      expectedFiles.insert(snapshot::StillName("G1", i));
      EXPECT_EQ(std::strtod(result[PointKey(i, "requested")].c_str(), nullptr), c.points[i]);
      EXPECT_EQ(result[PointKey(i, "status")], "written");
      EXPECT_EQ(result[PointKey(i, "still")], snapshot::StillName("G1", i));
      EXPECT_NEAR(std::strtod(result[PointKey(i, "frame")].c_str(), nullptr),
                  ExpectedFrame(c.points[i], c.frames) / 25.0, 1e-6);
      int w = 0, h = 0;
      ASSERT_TRUE(JpegSize(still, &w, &h));
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
      const std::vector<std::uint8_t> gray = GrayPixels(still, {});
      ASSERT_EQ(gray.size(), static_cast<std::size_t>(c.width * c.height));
      EXPECT_EQ(FrameNumber(gray, c.width), ExpectedFrame(c.points[i], c.frames));
    }
    EXPECT_EQ(FileNames(out), expectedFiles) << "nothing but the stills, nothing left aside";
  }
  // The duration the last process found, in ms.
  EXPECT_EQ(channel_.ReadDuration(), 6000);
  EXPECT_EQ(
      ResultOf(g_dir + "/stills-" + std::to_string(std::size(cases) - 1), "G1")["duration_ms"],
      "6000");
}

// The frame number a still shows; -1 without a still.
int StillFrame(const std::string& file, int width) {
  const std::vector<std::uint8_t> gray = GrayPixels(file, {});
  return gray.empty() ? -1 : FrameNumber(gray, width);
}

TEST_F(SnapshotTest, APointWithoutAFrameLosesOnlyItsOwnStill) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct Case {
    const char* name;
    const char* file;
    int width;
    const char* gcid;
    std::vector<double> points;
    std::vector<int> frames;  // -1: no still
    std::vector<const char*> requested, statuses;
  };
  const Case cases[] = {
      {"points that are no number",
       "b.mp4",
       320,
       "a..b",
       {1, nan, 2, inf, -inf},
       {25, -1, 50, -1, -1},
       {"1", "nan", "2", "inf", "-inf"},
       {"written", "not_a_number", "written", "not_a_number", "not_a_number"}},
      {"mp4 cut in half",
       "half.mp4",
       176,
       "H",
       {1, 3.9, 0.2},
       {25, -1, 5},
       {"1", "3.9", "0.2"},
       {"written", "past_data", "written"}},
      {"Matroska cut in half",
       "half.mkv",
       176,
       "H",
       {1, 3.9},
       {25, -1},
       {"1", "3.9"},
       {"written", "past_data"}},
      // Its duration is the cut file's: a point past it is the last frame, which the cut left
      // without its end.
      {"MPEG-TS cut inside a frame",
       "cut.ts",
       320,
       "C",
       {1, 3.3, 100},
       {25, 83, -1},
       {"1", "3.3", "100"},
       {"written", "written", "damaged_frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = NewDir(std::string("missing-") + c.file);
    Send(*Block(g_dir + "/" + c.file, out, c.gcid, c.points));
    EXPECT_EQ(RunSnapshot(), snapshot::kExitStillsMissing);
    auto result = ResultOf(out, c.gcid);
    EXPECT_EQ(result["exit"], "6");
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      EXPECT_EQ(StillFrame(out + "/" + snapshot::StillName(c.gcid, i), c.width), c.frames[i]);
      EXPECT_EQ(result[PointKey(i, "requested")], c.requested[i]);
      EXPECT_EQ(result[PointKey(i, "status")], c.statuses[i]);
      if (c.frames[i] < 0) {
        EXPECT_FALSE(result[PointKey(i, "reason")].empty());
        EXPECT_EQ(result.count(PointKey(i, "still")), 0u);
      } else {
        EXPECT_EQ(result[PointKey(i, "still")], snapshot::StillName(c.gcid, i));
        EXPECT_NEAR(std::strtod(result[PointKey(i, "frame")].c_str(), nullptr), c.frames[i] / 25.0,
                    1e-6);
      }
    }
  }
}

TEST_F(SnapshotTest, AnInputThatCannotSeekIsReadOnceInTimeOrder) {
  testing_support::HttpServer plain(testing_support::HttpServer::Mode::kNoRanges);
  testing_support::HttpServer ranges(testing_support::HttpServer::Mode::kRanges);
  ASSERT_TRUE(plain.ok() && ranges.ok());
  for (testing_support::HttpServer* server : {&plain, &ranges}) {
    server->Serve("/front.mp4", g_dir + "/front.mp4");
    server->Serve("/plain.ts", g_dir + "/plain.ts");
  }
  const struct {
    const char* name;
    std::string url;
    int width, frames;
    std::vector<double> points;
  } cases[] = {
      {"mp4 without ranges", plain.Url("/front.mp4"), 176, 100, {3.9, 0, 1, 2.5, 9, 0.3}},
      {"MPEG-TS without ranges", plain.Url("/plain.ts"), 176, 150, {5.5, 0, 1, 3.9, 0.5}},
      {"mp4 with ranges", ranges.Url("/front.mp4"), 176, 100, {3.9, 0, 1, 2.5, 9, 0.3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = NewDir(std::string("http-") + std::to_string(&c - cases));
    Send(*Block(c.url, out, "N", c.points));
    EXPECT_EQ(RunSnapshot(), snapshot::kExitOk);
    for (std::size_t i = 0; i < c.points.size(); ++i)
      EXPECT_EQ(StillFrame(out + "/" + snapshot::StillName("N", i), c.width),
                ExpectedFrame(c.points[i], c.frames))
          << "point " << c.points[i];
  }
}

// Sets the video track's matrix (tkhd, version 0) to {a, b, 0, c, d, 0, 0, 0, 1}, in 16.16.
bool SetTrackMatrix(const std::string& file, std::int32_t a, std::int32_t b, std::int32_t c,
                    std::int32_t d) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(io)), {});
  const std::size_t box = bytes.find("tkhd");
  if (box == std::string::npos || bytes[box + 4] != 0) return false;
  const std::int32_t matrix[9] = {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
  std::string encoded;
  for (std::int32_t v : matrix)
    for (int shift = 24; shift >= 0; shift -= 8) encoded += static_cast<char>((v >> shift) & 255);
  io.clear();
  io.seekp(static_cast<std::streamoff>(box + 4 + 4 + 20 + 16));
  io.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  return static_cast<bool>(io);
}

TEST_F(SnapshotTest, StillsAreTurnedAsTheVideoIsShown) {
  const int w = 176, h = 144;
  // The ffmpeg tool turns them by default; quarter turns with and without a flip.
  const struct {
    const char* name;
    std::int32_t a, b, c, d;
    int width, height;
  } cases[] = {
      {"quarter turn", 0, 1, -1, 0, h, w},
      {"three quarters", 0, -1, 1, 0, h, w},
      {"half turn", -1, 0, 0, -1, w, h},
      {"mirrored", -1, 0, 0, 1, w, h},
      {"upside down", 1, 0, 0, -1, w, h},
      {"quarter turn, flipped", 0, 1, 1, 0, h, w},
      {"three quarters, flipped", 0, -1, -1, 0, h, w},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string video = g_dir + "/turned-" + std::to_string(&c - cases) + ".mp4";
    ASSERT_TRUE(MakeVideo(video, w, h, 2, "-c:v libx264 -preset ultrafast"));
    ASSERT_TRUE(SetTrackMatrix(video, c.a, c.b, c.c, c.d));
    const std::string out = NewDir(std::string("turned-") + std::to_string(&c - cases));
    Send(*Block(video, out, "T", {0.52}));
    ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
    const std::string still = out + "/T_0.jpg";
    int width = 0, height = 0;
    ASSERT_TRUE(JpegSize(still, &width, &height));
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    const std::vector<std::uint8_t> ours = GrayPixels(still, {});
    const std::vector<std::uint8_t> theirs = GrayPixels(video, {"-ss", "0.52"});
    const std::vector<std::uint8_t> unturned = GrayPixels(video, {"-noautorotate", "-ss", "0.52"});
    EXPECT_LT(MeanDifference(ours, theirs), 2.0);
    if (ours.size() == unturned.size()) {
      EXPECT_GT(MeanDifference(ours, unturned), 10.0);
    }
  }
}

TEST_F(SnapshotTest, StillsMatchFfmpegsOwnWithinJpegTolerance) {
  const std::string video = g_dir + "/b.mp4";
  const std::string out = NewDir("compare");
  const std::vector<double> points = {0.52, 1.96, 6.3};
  Send(*Block(video, out, "cmp", points));
  ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  EXPECT_EQ(channel_.ReadDuration(), 12000);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::vector<std::uint8_t> ours =
        GrayPixels(out + "/" + snapshot::StillName("cmp", i), {});
    const std::vector<std::uint8_t> theirs = GrayPixels(video, {"-ss", std::to_string(points[i])});
    const std::vector<std::uint8_t> next =
        GrayPixels(video, {"-ss", std::to_string(points[i] + 0.04)});
    EXPECT_LT(MeanDifference(ours, theirs), 2.0) << points[i];
    EXPECT_LT(MeanDifference(ours, theirs), MeanDifference(ours, next)) << points[i];
  }
}

TEST_F(SnapshotTest, StillsAreTheSameWhateverTheMemoryBudget) {
  // Tight budgets put several GOPs on one decoder, some on two frame threads, down to one
  // decoder for everything (a group ending in the last frame among them, in whatever order
  // the plan gives); the stills must not change by a byte. MPEG-TS, sought by its packets'
  // positions, and Matroska without an index, by the clusters its scan found, as well.
  const std::vector<double> points = {0.5, 1.2, 2.5, 3.9, 4.1, 6.6, 7.7, 9.0, 10.3, 11.5, 100};
  for (const char* file : {"b.mp4", "b.ts", "live.mkv"}) {
    SCOPED_TRACE(file);
    const std::string video = g_dir + "/" + file;
    const std::string reference = NewDir(std::string("budget-default-") + file);
    Send(*Block(video, reference, "B", points));
    ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
    for (std::size_t i = 0; i < points.size(); ++i)
      EXPECT_EQ(StillFrame(reference + "/" + snapshot::StillName("B", i), 320),
                ExpectedFrame(points[i], 300))
          << points[i];
    for (const char* peakMiB : {"1", "38", "42", "48"}) {
      SCOPED_TRACE(std::string("peak MiB ") + peakMiB);
      const std::string out = NewDir(std::string("budget-") + peakMiB + "-" + file);
      Send(*Block(video, out, "B", points));
      setenv("SNAPSHOT_PEAK_MIB", peakMiB, 1);
      const int code = RunSnapshot();
      unsetenv("SNAPSHOT_PEAK_MIB");
      EXPECT_EQ(code, snapshot::kExitOk);
      for (std::size_t i = 0; i < points.size(); ++i) {
        const std::string name = "/" + snapshot::StillName("B", i);
        const std::string expected = FileBytes(reference + name);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(FileBytes(out + name) == expected) << name;
      }
    }
  }
}

// A request prepared and planned as TakeStills does it, for a test to change its plan.
struct Planned {
  std::unique_ptr<snapshot::OutputFolder> folder;
  snapshot::Prepared prepared;
  snapshot::StillsOutcome outcome;  // every point pending, or not a number
  snapshot::StillsPlan plan;
};

void PrepareAndPlan(const snapshot::Request& request, Planned* p) {
  std::string reason;
  p->folder = snapshot::OutputFolder::Open(request.path, &reason);
  ASSERT_TRUE(p->folder) << reason;
  ASSERT_EQ(snapshot::PrepareStills(
                request, p->folder.get(), [](std::int32_t) {}, &p->prepared, &p->outcome),
            snapshot::kExitOk)
      << p->outcome.reason;
  ASSERT_EQ(snapshot::PlanStills(p->prepared, 0, &p->plan, &reason), snapshot::kExitOk) << reason;
}

TEST_F(SnapshotTest, APlaylistIsPricedByItsMediaNotByItsOwnText) {
  // The batches and the reader's budget follow the input's bytes: a playlist's are a few lines,
  // which held the reader to a packet at a time (the stills serial).
  const std::string ts = g_dir + "/b.ts", list = g_dir + "/b-hls.m3u8";
  ASSERT_TRUE(testing_support::Ffmpeg(
      {"-i", ts, "-c", "copy", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod", list}));
  const std::vector<double> points = {2.5, 6.1, 9.7};
  Planned file, playlist;
  ASSERT_NO_FATAL_FAILURE(PrepareAndPlan({ts, NewDir("priced-ts"), "P", points}, &file));
  ASSERT_NO_FATAL_FAILURE(PrepareAndPlan({list, NewDir("priced-hls"), "P", points}, &playlist));
  EXPECT_EQ(file.prepared.bytes.size, static_cast<std::int64_t>(std::filesystem::file_size(ts)));
  EXPECT_EQ(playlist.prepared.bytes.size, -1);
  // The same packets, read once: a batch no smaller than one the file's decoders seek to.
  EXPECT_GE(playlist.plan.batchBytes, file.plan.batchBytes);
}

TEST_F(SnapshotTest, ADecoderGivesTheSameStillsWhateverOrderItsGroupsComeIn) {
  // MPEG-TS with B-frames, one decoder running two groups, one of them ending in the last
  // frame: a seek to the end's time would land on a frame that is no keyframe, and the
  // demuxer's timestamp search would fill its index with every packet it read on the way.
  // Its codec on two frame threads throughout, or opened again on more for its later groups.
  snapshot::Request request{g_dir + "/b.ts", "", "O", {2.5, 100, 6.1}};
  for (const std::vector<int>& order :
       std::vector<std::vector<int>>{{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {2, 0, 1}})
    for (const bool widened : {false, true}) {
      const std::string name = std::to_string(order[0]) + std::to_string(order[1]) +
                               std::to_string(order[2]) + (widened ? "-widened" : "");
      SCOPED_TRACE("groups " + name);
      request.path = NewDir("order-" + name);
      Planned p;
      ASSERT_NO_FATAL_FAILURE(PrepareAndPlan(request, &p));
      ASSERT_EQ(p.prepared.groups.size(), 3u);
      // One decoder for every group, read in the order given.
      p.plan.decoders.assign(1, {});
      p.plan.decoders[0].threads = widened ? 1 : 2;
      p.plan.decoders[0].groups = {0, 1, 2};
      // (The plan's memory leaves room for them.)
      if (widened) p.plan.decoders[0].groupThreads = {1, 2, 3};
      p.plan.readOrder = order;
      snapshot::RunStills(request, *p.folder, &p.prepared, p.plan, &p.outcome.points);
      for (std::size_t i = 0; i < p.outcome.points.size(); ++i) {
        EXPECT_EQ(p.outcome.points[i].status, snapshot::PointStatus::kWritten)
            << request.timePoints[i];
        EXPECT_EQ(StillFrame(request.path + "/" + snapshot::StillName("O", i), 320),
                  ExpectedFrame(request.timePoints[i], 300));
      }
    }
}

TEST_F(SnapshotTest, WhereNoDecoderCanOpenNoPointIsDecodedAndTheReaderStops) {
  const std::vector<double> points = {1, 5.5, 100, 9.9};
  const std::string out = NewDir("failover-none");
  const snapshot::Request request{g_dir + "/b.mp4", out, "D", points};
  Planned p;
  ASSERT_NO_FATAL_FAILURE(PrepareAndPlan(request, &p));
  ASSERT_EQ(p.prepared.groups.size(), 4u);
  // Three decoders for the four groups, with parameters of no codec: none opens.
  p.plan.decoders.assign(3, {});
  for (std::size_t g = 0; g < p.prepared.groups.size(); ++g)
    p.plan.decoders[g % 3].groups.push_back(g);
  p.plan.readOrder = {0, 1, 2, 3};
  p.prepared.par.reset(avcodec_parameters_alloc());
  p.prepared.par->codec_type = AVMEDIA_TYPE_VIDEO;
  p.prepared.par->codec_id = AV_CODEC_ID_NONE;
  snapshot::RunStills(request, *p.folder, &p.prepared, p.plan, &p.outcome.points);
  for (const snapshot::PointOutcome& o : p.outcome.points)
    EXPECT_EQ(o.status, snapshot::PointStatus::kPending) << o.requested;
  EXPECT_TRUE(FileNames(out).empty());
}

TEST_F(SnapshotTest, AnInputIsTheFileThatWasOpenedNeverThePathAgain) {
  // A link flipped between the video and a fifo every millisecond: each process reads the
  // video or refuses the fifo at once, never blocks on it.
  const std::string fifo = g_dir + "/flip-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = g_dir + "/flip.mp4";
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int n = 0; !stop; ++n) {
      const std::string next = g_dir + "/flip-next";
      unlink(next.c_str());
      if (symlink(n % 2 ? fifo.c_str() : (g_dir + "/b.mp4").c_str(), next.c_str()) == 0)
        rename(next.c_str(), link.c_str());
      usleep(1000);
    }
  });
  int stills = 0, refused = 0;
  for (int run = 0; run < 30; ++run) {
    const std::string out = NewDir("flip-" + std::to_string(run));
    Send(*Block(link, out, "L", {5.5}));
    const int code = RunSnapshot(kFailureTimeoutMs);
    EXPECT_TRUE(code == snapshot::kExitOk || code == snapshot::kExitBadInput) << code;
    if (code == snapshot::kExitOk) {
      ++stills;
      EXPECT_EQ(StillFrame(out + "/L_0.jpg", 320), ExpectedFrame(5.5, 300));
    } else {
      ++refused;
      EXPECT_EQ(FileNames(out), std::set<std::string>{"L.result"}) << "no still";
    }
  }
  stop = true;
  flipper.join();
  std::printf("flipping link: %d runs took stills, %d refused\n", stills, refused);
}

TEST_F(SnapshotTest, AUrlIsSentWholeOrNotAtAll) {
  // FFmpeg's http client keeps 4,095 bytes of a URL's path: one byte more would reach the
  // server cut, naming another video.
  testing_support::HttpServer server(testing_support::HttpServer::Mode::kRanges);
  ASSERT_TRUE(server.ok());
  for (const std::size_t length : {std::size_t{4095}, std::size_t{4096}}) {
    SCOPED_TRACE("path of " + std::to_string(length) + " bytes");
    const std::string path = "/b.mp4?" + std::string(length - 9, 'q') + "=1";
    ASSERT_EQ(path.size(), length);
    server.Serve(path, g_dir + "/b.mp4");
    const std::size_t before = server.Requested().size();
    const std::string out = NewDir("url-" + std::to_string(length));
    Send(*Block(server.Url(path), out, "U", {1}));
    const int code = RunSnapshot(kFailureTimeoutMs);
    const std::vector<std::string> requested = server.Requested();
    if (length <= 4095) {
      EXPECT_EQ(code, snapshot::kExitOk);
      ASSERT_GT(requested.size(), before);
      for (std::size_t i = before; i < requested.size(); ++i) EXPECT_EQ(requested[i], path);
    } else {
      EXPECT_EQ(code, snapshot::kExitBadInput);
      EXPECT_EQ(requested.size(), before) << "nothing requested";
      EXPECT_EQ(FileNames(out), std::set<std::string>{"U.result"}) << "no still";
    }
  }
}

TEST_F(SnapshotTest, AKilledProcessLeavesOnlyWholeStills) {
  // 32 stills of one frame: the process spends its time writing them. Killed at moments
  // spread over its writing, whatever it had written is whole, and nothing else is there.
  const std::string video = g_dir + "/wide.mp4";
  ASSERT_TRUE(MakeVideo(video, 1280, 720, 1, "-c:v libx264 -preset ultrafast"));
  const std::vector<double> points(32, 0.2);
  for (int delayMs = 0; delayMs <= 100; delayMs += 5) {
    SCOPED_TRACE("killed " + std::to_string(delayMs) + " ms after its first file");
    const std::string out = NewDir("killed-" + std::to_string(delayMs));
    // An earlier request's result file goes before the first still of this one comes.
    const std::string earlier = "exit=0\npoints=1\n";
    std::ofstream(out + "/K.result") << earlier;
    Send(*Block(video, out, "K", points));
    // The gcid's lock leaves no name in the folder.
    auto stills = [&] { return FileNames(out); };
    {
      testing_support::TestProcess process;
      ASSERT_TRUE(process.Start(SnapshotExe(), {}));
      // The earlier result file gone, or its first still, shows it has taken this block (a
      // process that did not would leave it to the next one).
      const std::set<std::string> before = {"K.result"};
      for (int waited = 0; stills() == before && waited < kProcessTimeoutMs; ++waited) usleep(1000);
      usleep(delayMs * 1000);
    }  // SIGKILL
    for (const std::string& name : stills()) {
      const std::string bytes = FileBytes(out + "/" + name);
      if (name == "K.result") {
        EXPECT_NE(bytes, earlier) << "the earlier result beside new stills";
        EXPECT_EQ(ResultOf(out, "K")["point.31.status"], "written") << "a whole result file";
        continue;
      }
      int w = 0, h = 0;
      EXPECT_TRUE(name.rfind("K_", 0) == 0 && JpegSize(out + "/" + name, &w, &h)) << name;
      EXPECT_EQ(bytes.substr(bytes.size() < 2 ? 0 : bytes.size() - 2), "\xFF\xD9")
          << name << " ends with its end-of-image marker";
    }
  }
}

TEST_F(SnapshotTest, EveryKeyframeIsInTheIndexBeforePointsAreGrouped) {
  using Strategy = snapshot::KeyframeIndex::Strategy;
  // The files of the test above: a keyframe every 2 s (1.6 s for plain.ts).
  const struct {
    const char* file;
    double interval;
    int keyframes;
    Strategy strategy;
  } cases[] = {
      {"b.mp4", 2.0, 6, Strategy::kToPoint},
      // Its cues, read at the first seek.
      {"b.mkv", 2.0, 6, Strategy::kToPoint},
      // No index: a scan of the packets, sought by their positions.
      {"b.ts", 2.0, 6, Strategy::kToKeyByte},
      {"plain.ts", 1.6, 4, Strategy::kToKeyByte},
      // No cues: a scan, and the clusters the demuxer indexed as it read them.
      {"live.mkv", 2.0, 6, Strategy::kToKeyTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    snapshot::Source source;
    std::string reason;
    ASSERT_TRUE(snapshot::OpenSource(g_dir + "/" + c.file, &source, &reason)) << reason;
    snapshot::InputPtr fmt = snapshot::OpenDemuxer(source);
    ASSERT_TRUE(fmt);
    ASSERT_TRUE(snapshot::Probe(fmt.get(), 1 << 20));
    const AVStream* st = fmt->streams[0];
    const snapshot::KeyframeIndex index = snapshot::IndexKeyframes(source, fmt.get(), 0, false);
    EXPECT_EQ(index.strategy, c.strategy);
    ASSERT_EQ(index.keyframes.size(), static_cast<std::size_t>(c.keyframes));
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    for (int k = 0; k < c.keyframes; ++k) {
      SCOPED_TRACE("keyframe " + std::to_string(k));
      // Just after the keyframe's own time, the index names that keyframe.
      const std::int64_t at = start + std::llround((k * c.interval + 0.02) / av_q2d(st->time_base));
      const snapshot::Keyframe* key = snapshot::KeyframeBefore(index, at);
      ASSERT_NE(key, nullptr);
      EXPECT_NEAR((key->ts - start) * av_q2d(st->time_base), k * c.interval, 0.09);
    }
  }
}

TEST_F(SnapshotTest, EachProcessTakesTheOldestUnreadBlock) {
  const std::string out = NewDir("oldest");
  Send(*Block(g_dir + "/b.mp4", out, "first", {1}));
  Send(*Block(g_dir + "/b.mp4", out, "second", {2}));
  ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  EXPECT_EQ(FileNames(out), (std::set<std::string>{"first_0.jpg", "first.result"}));
  ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  EXPECT_EQ(FileNames(out), (std::set<std::string>{"first_0.jpg", "first.result", "second_0.jpg",
                                                   "second.result"}));
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock) << "nothing left to take";
}

TEST_F(SnapshotTest, AnEmptyOrMissingRingGivesNoBlock) {
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock);
  // Every slot filled once and taken once: the reader is back at the writer's place.
  for (int i = 0; i < 30; ++i) Send(*Block(g_dir + "/b.mp4", g_dir, "W", {}));
  for (int i = 0; i < 30; ++i) ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock);
  // No ring at all: the process never creates one.
  channel_.Close();
  std::string path;
  ASSERT_TRUE(os::NamedObjectPath(ipc::kSharedMemoryName, &path));
  unlink(path.c_str());
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// A server whose certificate no trusted authority signed: the process refuses the input,
// though the server serves it whole (the ffmpeg CLI takes the still with verification off).
TEST_F(SnapshotTest, HttpsRefusesAnUntrustedCertificate) {
  const std::string dir = NewDir("https");
  ASSERT_EQ(RunProcess("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"},
                       kProcessTimeoutMs),
            0);
  ASSERT_EQ(link((g_dir + "/b.mp4").c_str(), (dir + "/b.mp4").c_str()), 0);
  testing_support::TestProcess server;
  // It prints the port it was given.
  ASSERT_TRUE(
      server.Start("/bin/sh", {"-c",
                               "exec /usr/bin/python3 \"$0\" \"$1\" \"$1/cert.pem\" \"$1/key.pem\" "
                               ">\"$1/port\"",
                               SNAPSHOT_HTTPS_SERVER, dir}));
  std::string port;
  for (int i = 0; i < 1000 && port.empty(); ++i) {
    std::ifstream(dir + "/port") >> port;
    if (port.empty()) usleep(10000);
  }
  ASSERT_FALSE(port.empty()) << "the HTTPS server did not start";
  const std::string url = "https://localhost:" + port + "/b.mp4";
  ASSERT_EQ(RunProcess("/usr/bin/ffmpeg",
                       {"-nostdin", "-v", "quiet", "-tls_verify", "0", "-ss", "5", "-i", url,
                        "-frames:v", "1", "-y", dir + "/served.jpg"},
                       kProcessTimeoutMs),
            0)
      << "the server does not serve the video";
  const std::string out = NewDir("https-out");
  Send(*Block(url, out, "H", {1}));
  EXPECT_EQ(RunSnapshot(), snapshot::kExitBadInput);
  EXPECT_EQ(FileNames(out), std::set<std::string>{"H.result"});
  EXPECT_EQ(ResultOf(out, "H")["exit"], "4");
}

}  // namespace
