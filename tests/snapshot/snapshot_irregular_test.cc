// Clean input that is irregular in time or in structure, end to end through the real ring
// (Linux): variable frame rates, jitter, frozen screen recordings, pulldown, a timestamp hole,
// open GOPs with B-pyramids, intra refresh, PES lengths that disagree with their payload, HLS
// segments that restart their timestamps at each discontinuity, a splice whose times go back
// inside a GOP. Each decodes from its start without an error, so every point is written, and each
// still is the frame a decode from the start gives there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "process/request.h"
#include "snapshot/result_fields.h"
#include "support/files.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"
#include "support/test_video.h"

namespace {

using testing_support::FileBytes;
using testing_support::FrameNumber;
using testing_support::GrayPixels;
using testing_support::MeanDifference;
using testing_support::RunProcess;
using testing_support::RunProcessToFiles;

constexpr int kTimeoutMs = 120000;
constexpr int kWidth = 320, kHeight = 240;
// A still's luma against the decoded frame's, mean absolute difference: the JPEG's loss is about
// one level; a picture still being built by intra refresh, or concealed, is far off.
constexpr double kMostJpegDifference = 3;
constexpr int kPoints = 32;

std::string g_dir;

// A frame of a decode from the start: its time from the stream's start, its number and luma.
struct Shown {
  double seconds;
  int number;
  std::vector<std::uint8_t> gray;
};

// Every frame of the ffmpeg tool's decode of video from its start, in the order shown, none
// dropped or repeated, with its time from the start (showinfo's, on the tool's timeline: the
// file's start at 0, a playlist's discontinuities made continuous).
std::vector<Shown> DecodeFromStart(const std::string& video) {
  const std::string raw = video + ".raw", info = video + ".info", out = video + ".out.txt";
  if (RunProcessToFiles(
          "/usr/bin/ffmpeg",
          {"-nostdin", "-loglevel", "info", "-y", "-i", video, "-an", "-vf", "showinfo",
           "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", raw},
          out, info, kTimeoutMs) != 0)
    return {};
  std::istringstream lines(FileBytes(info));
  std::vector<double> at;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t time = line.find(" pts_time:");
    if (line.find("Parsed_showinfo") != std::string::npos && time != std::string::npos)
      at.push_back(std::strtod(line.c_str() + time + 10, nullptr));
  }
  const std::string pixels = FileBytes(raw);
  const std::size_t frameBytes = kWidth * kHeight;
  if (at.empty() || pixels.size() != at.size() * frameBytes) return {};
  std::vector<Shown> shown;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const std::vector<std::uint8_t> gray(pixels.begin() + i * frameBytes,
                                         pixels.begin() + (i + 1) * frameBytes);
    shown.push_back({at[i], FrameNumber(gray, kWidth), gray});
  }
  return shown;
}

// The still a point T should get: the first frame at or after T, the last past the end.
const Shown& FrameAt(const std::vector<Shown>& shown, double t) {
  for (const Shown& s : shown)
    if (s.seconds >= t - 1e-7) return s;
  return shown.back();
}

class SnapshotIrregularTest : public testing_support::SnapshotRequests {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/snapshot-irregular-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
    const std::string source = g_dir + "/source.mkv";
    ASSERT_TRUE(testing_support::MakeVideo(source, kWidth, 240, 8, "-c:v ffv1"));
    ASSERT_EQ(RunProcess(
                  "/bin/bash",
                  {std::string(SNAPSHOT_TEST_SOURCES) + "/make_irregular_videos.sh", source, g_dir},
                  kTimeoutMs),
              0);
    // Two GOPs of 8 s, a few MB a second (noise, lossless); the second's frames after its
    // keyframe set back 7 s: 1.04 to 8.96 s.
    const std::string whole = g_dir + "/unspliced.flv";
    ASSERT_TRUE(testing_support::MakeVideo(whole, kWidth, kHeight, 16,
                                           "-vf noise=alls=40:allf=t+u -c:v libx264 -preset "
                                           "ultrafast -qp 0 -x264-params keyint=200:scenecut=0"));
    ASSERT_EQ(RunProcess("/usr/bin/python3",
                         {std::string(SNAPSHOT_TEST_SOURCES) + "/rewind_flv.py", whole,
                          g_dir + "/splice.flv", "8040", "16000", "7000"},
                         kTimeoutMs),
              0);
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kTimeoutMs);
  }
};

TEST_F(SnapshotIrregularTest, EveryPointIsWrittenWithTheFrameADecodeFromTheStartGives) {
  const char* const videos[] = {
      "vfr.ts",              // 2 of every 10 frames dropped, timestamps kept
      "jitter.ts",           // +-0.35 frame
      "screen.mp4",          // frozen 2 s, duplicates removed
      "pulldown.ts",         // MPEG-2, frames of 3 and 2 fields
      "pulldown.vob",        //
      "hole.ts",             // a 0.48 s hole in the timestamps, nothing missing
      "open-gop.ts",         // open GOPs with a B-pyramid
      "open-gop.mp4",        //
      "open-gop.mkv",        //
      "refresh.ts",          // intra refresh, no keyframe after the first
      "refresh.mp4",         //
      "pes-lengths.ts",      // each PES a byte longer than its header says
      "discontinuity.m3u8",  // HLS segments restarting their timestamps
  };
  for (const char* name : videos) {
    SCOPED_TRACE(name);
    const std::string video = g_dir + "/" + name;
    const std::vector<Shown> shown = DecodeFromStart(video);
    ASSERT_FALSE(shown.empty());
    std::vector<double> points;
    for (int i = 0; i < kPoints; ++i) points.push_back((i + 0.5) / kPoints * shown.back().seconds);
    const std::string out = video + ".out";
    EXPECT_EQ(Snap(video, out, "I", points), snapshot::kExitOk);
    const auto result = testing_support::ResultOf(out, "I");
    int right = 0;
    for (int i = 0; i < kPoints; ++i) {
      SCOPED_TRACE("point " + std::to_string(points[i]));
      const std::string key = "point." + std::to_string(i) + ".";
      const auto status = result.find(key + "status");
      ASSERT_NE(status, result.end());
      if (status->second != "written") {
        ADD_FAILURE() << status->second << ": " << result.at(key + "reason");
        continue;
      }
      const Shown& want = FrameAt(shown, points[i]);
      const std::vector<std::uint8_t> gray =
          GrayPixels(out + "/" + snapshot::StillName("I", static_cast<std::size_t>(i)), {});
      ASSERT_FALSE(gray.empty());
      EXPECT_EQ(FrameNumber(gray, kWidth), want.number);
      EXPECT_LT(MeanDifference(gray, want.gray), kMostJpegDifference);
      EXPECT_NEAR(std::strtod(result.at(key + "frame").c_str(), nullptr), want.seconds, 1e-3);
      right += FrameNumber(gray, kWidth) == want.number;
    }
    std::printf("%s: %d of %d the exact frame\n", name, right, kPoints);
  }
}

TEST_F(SnapshotIrregularTest, AGroupWhosePlaceCannotBeFoundAgainIsReadAgainFromFurtherBack) {
  // The reader leaves the second GOP's batch for the first's decoder once it holds a window of
  // it, at a frame timed before that GOP's keyframe: a seek to that time and a read from the
  // keyframe both meet later times before the frame, so the group is read again from the GOP
  // before, in one go. Its points lie past the splice, where a frame of either GOP could show.
  const std::string video = g_dir + "/splice.flv";
  const std::vector<Shown> shown = DecodeFromStart(video);
  ASSERT_FALSE(shown.empty());
  const std::vector<double> points = {2.5, 8.5, 8.9};
  const std::string out = video + ".out";
  EXPECT_EQ(Snap(video, out, "I", points), snapshot::kExitOk);
  const auto result = testing_support::ResultOf(out, "I");
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(points[i]));
    const std::string key = "point." + std::to_string(i) + ".";
    ASSERT_EQ(result.at(key + "status"), "written");
    const Shown& want = FrameAt(shown, points[i]);
    const std::vector<std::uint8_t> gray = GrayPixels(out + "/" + snapshot::StillName("I", i), {});
    ASSERT_FALSE(gray.empty());
    EXPECT_EQ(FrameNumber(gray, kWidth), want.number);
    EXPECT_NEAR(std::strtod(result.at(key + "frame").c_str(), nullptr), want.seconds, 1e-3);
  }
  // Past the splice, the frames of the second GOP.
  EXPECT_EQ(FrameAt(shown, 8.5).number, 388);
}

}  // namespace
