// The containers and codecs of a desktop's videos, animations and single pictures, end to end
// through the real ring (Linux): every point's still is the exact frame (the videos carry
// their frame number), a picture is a video of one frame turned as it says, and what the
// process does not read is refused in what the file is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "outcome/result_file.h"
#include "process/request.h"
#include "snapshot/jpeg_size.h"
#include "snapshot/result_fields.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/playlists.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"
#include "support/test_video.h"

namespace {

using testing_support::ExpectedFrame;
using testing_support::Ffmpeg;
using testing_support::GrayPixels;
using testing_support::MakeVideo;
using testing_support::MeanDifference;
using testing_support::ResultOf;
using testing_support::RunProcess;

constexpr int kTimeoutMs = 120000;
constexpr int kSeconds = 6;
constexpr int kFrames = kSeconds * 25;
const std::vector<double> kPoints = {0, 0.5, 1.3, 2.0, 2.04, 3.3, 5.9, 100};

std::string g_dir;  // scratch directory of this suite

// A JPEG with an EXIF segment saying it is shown with orientation `value`.
bool WithExifOrientation(const std::string& from, const std::string& to, int value) {
  const std::string jpeg = testing_support::FileBytes(from);
  if (jpeg.size() < 2) return false;
  const std::string tiff = std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18) +
                           char(value) + std::string(7, '\0');
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = body.size() + 2;
  std::ofstream(to, std::ios::binary) << jpeg.substr(0, 2) << "\xFF\xE1" << char(length >> 8)
                                      << char(length & 0xFF) << body << jpeg.substr(2);
  return true;
}

class SnapshotFormatsTest : public testing_support::SnapshotRequests {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/snapshot-formats-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kTimeoutMs);
  }
  // The request for the points of url into a folder of its own (named apart from url, which
  // the ffmpeg tool may take for a pattern); the folder.
  std::string Snap(const std::string& url, int* exitCode,
                   const std::vector<double>& points = kPoints) {
    static int requests = 0;
    const std::string out = g_dir + "/out-" + std::to_string(++requests);
    *exitCode = SnapshotRequests::Snap(url, out, "G", points);
    return out;
  }
};

TEST_F(SnapshotFormatsTest, EachContainerAndCodecGivesTheExactFrameAtEveryPoint) {
  const struct {
    const char* file;
    const char* args;  // ffmpeg's output options
    int width = 320, height = 240;
    bool flic = false;  // made gray by ffmpeg, written as FLC by make_flic.py
  } cases[] = {
      {"wmv2.wmv", "-c:v wmv2 -q:v 3"},
      {"wmv1.asf", "-c:v wmv1 -q:v 3"},
      {"divx3.avi", "-c:v msmpeg4 -q:v 3"},
      {"msmpeg4v2.asf", "-c:v msmpeg4v2 -q:v 3"},
      {"recording.wtv", "-c:v mpeg2video -q:v 3"},
      {"camera.mxf", "-c:v mpeg2video -q:v 3"},
      {"tape.dv", "-c:v dvvideo -pix_fmt yuv420p", 720, 576},
      {"tape-in-avi.avi", "-c:v dvvideo -pix_fmt yuv420p", 720, 576},
      {"h263.nut", "-c:v h263 -q:v 3", 352, 288},
      {"real.rm", "-c:v rv20 -q:v 3"},
      {"theora.ogv", "-c:v libtheora -q:v 8"},
      {"archive.mkv", "-c:v ffv1"},
      {"raw.y4m", "-f yuv4mpegpipe"},
      {"raw.avi", "-c:v rawvideo"},
      {"prores.mov", "-c:v prores -profile:v 0 -pix_fmt yuv422p10le"},
      {"dnxhr.mov", "-c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p"},
      {"animation.mov", "-c:v qtrle -pix_fmt rgb24"},
      {"png.mov", "-c:v png -pix_fmt rgb24"},
      {"cinepak.avi", "-c:v cinepak -pix_fmt rgb24"},
      {"msvideo1.avi", "-c:v msvideo1 -pix_fmt rgb555le"},
      {"animation.gif", "-c:v gif -pix_fmt rgb8"},
      {"animation.apng", "-c:v apng -pix_fmt rgb24 -plays 0"},
      {"animation.flc", "-f rawvideo -pix_fmt gray", 320, 240, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string video = g_dir + "/" + c.file;
    if (c.flic) {
      ASSERT_TRUE(MakeVideo(video + ".raw", c.width, c.height, kSeconds, c.args));
      ASSERT_EQ(RunProcess("/usr/bin/python3",
                           {std::string(SNAPSHOT_TEST_SOURCES) + "/make_flic.py", video + ".raw",
                            std::to_string(c.width), std::to_string(c.height), video},
                           kTimeoutMs),
                0);
    } else {
      ASSERT_TRUE(MakeVideo(video, c.width, c.height, kSeconds, std::string(c.args) + " -g 50"));
    }
    int exitCode = -1;
    const std::string out = Snap(video, &exitCode);
    EXPECT_EQ(exitCode, snapshot::kExitOk);
    auto result = ResultOf(out, "G");
    EXPECT_EQ(result["width"], std::to_string(c.width));
    EXPECT_EQ(result.count("frames"), 0u) << "a video's frames are not counted";
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(kPoints[i]));
      const std::string still = out + "/" + snapshot::StillName("G", i);
      EXPECT_EQ(result["point." + std::to_string(i) + ".status"], "written");
      const std::vector<std::uint8_t> gray = GrayPixels(still);
      ASSERT_EQ(gray.size(), static_cast<std::size_t>(c.width * c.height));
      EXPECT_EQ(testing_support::FrameNumber(gray, c.width), ExpectedFrame(kPoints[i], kFrames));
    }
  }
}

TEST_F(SnapshotFormatsTest, ACutRealMediaFileGivesEveryFrameBeforeItsEnd) {
  // FFmpeg's RealMedia demuxer keeps the packet it could not read through any seek: once a
  // point past the data had been read for, no point before it got its still.
  const std::string video = g_dir + "/cut.rm";
  ASSERT_TRUE(MakeVideo(video, 320, 240, kSeconds, "-c:v rv20 -q:v 3 -g 50"));
  struct stat st {};
  ASSERT_EQ(stat(video.c_str(), &st), 0);
  ASSERT_EQ(truncate(video.c_str(), st.st_size / 2), 0);
  // The frames the ffmpeg tool decodes of it, from the start.
  const std::string decoded = g_dir + "/cut.gray";
  ASSERT_TRUE(Ffmpeg({"-i", video, "-f", "rawvideo", "-pix_fmt", "gray", decoded}));
  const int frames = static_cast<int>(testing_support::FileBytes(decoded).size() / (320 * 240));
  ASSERT_GT(frames, ExpectedFrame(2.04, kFrames));
  ASSERT_LT(frames, ExpectedFrame(3.3, kFrames));
  int exitCode = -1;
  const std::string out = Snap(video, &exitCode);
  EXPECT_EQ(exitCode, snapshot::kExitStillsMissing);
  auto result = ResultOf(out, "G");
  for (std::size_t i = 0; i < kPoints.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(kPoints[i]));
    const std::string key = "point." + std::to_string(i) + ".";
    const std::vector<std::uint8_t> gray = GrayPixels(out + "/" + snapshot::StillName("G", i));
    if (ExpectedFrame(kPoints[i], kFrames) < frames && kPoints[i] < kSeconds) {
      EXPECT_EQ(result[key + "status"], "written");
      ASSERT_EQ(gray.size(), 320u * 240u);
      EXPECT_EQ(testing_support::FrameNumber(gray, 320), ExpectedFrame(kPoints[i], kFrames));
    } else {
      EXPECT_EQ(result[key + "status"], "past_data");
      EXPECT_EQ(result[key + "reason"], "past the data of a damaged (cut off) file");
      EXPECT_TRUE(gray.empty());
    }
  }
}

TEST_F(SnapshotFormatsTest, RealFilesGiveFfmpegsExactFrame) {
  // Points inside each file's data (wmv8_x8intra.wmv is cut, and has gaps of 1.7 s).
  const struct {
    const char* file;
    std::vector<double> points;
  } cases[] = {
      {"wmv3-smm0015.wmv", {0, 0.1, 0.2, 0.35, 0.5, 0.65, 0.8, 0.96}},
      {"wmv8_x8intra.wmv", {0, 0.5, 1.3, 2.04, 3.3, 10, 20, 30}},
      {"clock-cram16.avi", {0, 0.25, 0.5, 0.8, 1.0, 1.3, 1.6, 1.9}},
  };
  int present = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string video = std::string(SNAPSHOT_CORPUS_DIR) + "/" + c.file;
    if (access(video.c_str(), R_OK) != 0) continue;  // not laid beside the checkout
    ++present;
    int exitCode = -1;
    const std::string out = Snap(video, &exitCode, c.points);
    EXPECT_EQ(exitCode, snapshot::kExitOk);
    auto result = ResultOf(out, "G");
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(c.points[i]));
      const std::string key = "point." + std::to_string(i) + ".";
      EXPECT_EQ(result[key + "status"], "written");
      EXPECT_GE(std::strtod(result[key + "frame"].c_str(), nullptr), c.points[i] - 1e-3);
      // The exact frame: the first at or after the point, of a decode from the start (the
      // tool's own -ss rounds the point to the nearest tick: in an AVI, often the frame before).
      // Real content loses a little more to JPEG than testsrc2 (a neighbouring frame is 5 away).
      const std::string exact = g_dir + "/exact.gray";
      const std::string select = "select=gte(t\\," + std::to_string(c.points[i]) + ")";
      ASSERT_TRUE(Ffmpeg({"-i", video, "-vf", select, "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "gray", exact}));
      const std::string bytes = testing_support::FileBytes(exact);
      EXPECT_LT(MeanDifference(GrayPixels(out + "/" + snapshot::StillName("G", i)),
                               std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
                3.0);
    }
  }
  if (present == 0) GTEST_SKIP() << "no sample files in " << SNAPSHOT_CORPUS_DIR;
}

TEST_F(SnapshotFormatsTest, ATinyPictureOfAnMpegCodecGetsItsStills) {
  // FFmpeg's MPEG decoders check scratch rows wider than the picture against its largest size.
  const struct {
    const char* file;
    const char* args;
  } cases[] = {{"tiny.mp4", "-c:v mpeg4"}, {"tiny.mpg", "-c:v mpeg1video"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string video = g_dir + "/" + c.file;
    ASSERT_TRUE(MakeVideo(video, 16, 16, 2, c.args));
    int exitCode = -1;
    const std::string out = Snap(video, &exitCode, {0.5, 1.5});
    EXPECT_EQ(exitCode, snapshot::kExitOk);
    auto result = ResultOf(out, "G");
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(result["point." + std::to_string(i) + ".status"], "written");
      EXPECT_EQ(GrayPixels(out + "/" + snapshot::StillName("G", i)).size(), 16u * 16u);
    }
  }
}

TEST_F(SnapshotFormatsTest, APictureIsAVideoOfOneFrameTurnedAsItSays) {
  const std::string source = "testsrc2=size=320x240";
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", source, "-frames:v", "1", "-q:v", "2", "-pix_fmt",
                      "yuvj420p", g_dir + "/photo.jpg"}));
  for (const char* kind : {"png", "bmp", "tiff"})
    ASSERT_TRUE(
        Ffmpeg({"-f", "lavfi", "-i", source, "-frames:v", "1", g_dir + "/picture." + kind}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", source, "-frames:v", "1", "-c:v", "libwebp", "-lossless",
                      "1", g_dir + "/picture.webp"}));
  ASSERT_TRUE(WithExifOrientation(g_dir + "/photo.jpg", g_dir + "/turned.jpg", 6));
  ASSERT_TRUE(WithExifOrientation(g_dir + "/photo.jpg", g_dir + "/mirrored.jpg", 2));
  // A lone photo named as a numbered sequence would be, read as the picture it is.
  ASSERT_TRUE(WithExifOrientation(g_dir + "/photo.jpg", g_dir + "/photo%03d.jpg", 1));
  // From a server that cannot seek: the orientation is read on the way to the picture.
  testing_support::HttpServer server(testing_support::HttpServer::Mode::kNoRanges);
  ASSERT_TRUE(server.ok());
  server.Serve("/turned.jpg", g_dir + "/turned.jpg");
  const struct {
    const char* file;
    int width, height;
    std::vector<std::string> filter;  // what makes the ffmpeg tool's decode look the same
    bool remote = false;              // from the server, not the disk
  } cases[] = {
      {"photo.jpg", 320, 240, {}},
      {"photo%03d.jpg", 320, 240, {}},
      {"picture.png", 320, 240, {}},
      {"picture.bmp", 320, 240, {}},
      {"picture.tiff", 320, 240, {}},
      {"picture.webp", 320, 240, {}},
      {"turned.jpg", 240, 320, {"-vf", "transpose=clock"}},
      {"mirrored.jpg", 320, 240, {"-vf", "hflip"}},
      {"turned.jpg", 240, 320, {"-vf", "transpose=clock"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.remote ? " from a server" : ""));
    int exitCode = -1;
    const std::string out =
        Snap(c.remote ? server.Url(std::string("/") + c.file) : g_dir + "/" + c.file, &exitCode);
    EXPECT_EQ(exitCode, snapshot::kExitOk);
    auto result = ResultOf(out, "G");
    EXPECT_EQ(result["frames"], "1");
    EXPECT_EQ(result["width"], std::to_string(c.width));
    EXPECT_EQ(result["height"], std::to_string(c.height));
    // The ffmpeg tool's decode of the untouched picture, turned as the file says.
    const std::string expected = g_dir + "/expected-" + std::to_string(&c - cases) + ".png";
    std::vector<std::string> args = {"-i", g_dir + "/photo.jpg"};
    if (std::string(c.file).find("picture") == 0) args[1] = g_dir + "/" + c.file;
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    args.push_back(expected);
    ASSERT_TRUE(Ffmpeg(args));
    const std::vector<std::uint8_t> theirs = GrayPixels(expected);
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(kPoints[i]));
      EXPECT_EQ(result["point." + std::to_string(i) + ".frame"], "0");
      const std::string still = out + "/" + snapshot::StillName("G", i);
      int w = 0, h = 0;
      ASSERT_TRUE(testing_support::JpegSize(still, &w, &h));
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
      EXPECT_LT(MeanDifference(GrayPixels(still), theirs), 2.0);
    }
  }
}

TEST_F(SnapshotFormatsTest, APictureWhoseDecoderFitsTheCeilingIsWrittenHoweverLarge) {
  // 6000 x 6000 RGB: 108 MB a picture. Its decoder holds it and the one before; ten of them,
  // as a codec with references would hold, would pass the ceiling.
  const std::string picture = g_dir + "/large.png";
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=6000x6000", "-frames:v", "1", "-pix_fmt",
                      "rgb24", picture}));
  int exitCode = -1;
  const std::string out = Snap(picture, &exitCode, {0});
  EXPECT_EQ(exitCode, snapshot::kExitOk) << ResultOf(out, "G")["exit.reason"];
  int w = 0, h = 0;
  ASSERT_TRUE(testing_support::JpegSize(out + "/" + snapshot::StillName("G", 0), &w, &h));
  EXPECT_EQ(w, 6000);
  EXPECT_EQ(h, 6000);
}

TEST_F(SnapshotFormatsTest, WhatIsNotReadIsRefusedInWhatTheFileIs) {
  const std::string source = "testsrc2=size=320x240:rate=10:duration=1";
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", source, "-c:v", "libwebp_anim", "-loop", "0",
                      g_dir + "/animated.webp"}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", source, "-c:v", "zmbv", g_dir + "/screen.avi"}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", source, "-c:v", "flv", g_dir + "/flash.swf"}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", g_dir + "/sound.wav"}));
  std::ofstream(g_dir + "/list.ffconcat") << testing_support::FfconcatList("sound.wav");
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"animated.webp", "the input is an animated WebP, which this FFmpeg cannot decode"},
      {"screen.avi", "its video is Zip Motion Blocks Video, which this process does not decode"},
      {"sound.wav", "the input is WAV audio, not a video this process reads"},
      {"list.ffconcat",
       "the input is an ffconcat list, which names other files, not a video this process reads"},
      {"flash.swf", "the input is not a video this process reads: not in a container it knows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    int exitCode = -1;
    const std::string out = Snap(g_dir + "/" + c.file, &exitCode);
    EXPECT_EQ(exitCode, snapshot::kExitBadInput);
    EXPECT_EQ(ResultOf(out, "G")["exit.reason"], c.reason);
  }
}

}  // namespace
