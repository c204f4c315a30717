// Real files that nobody here made (QUORVANE_CORPUS_DIR, each file's source in corpus/SOURCES.md),
// and a few made from them where the corpus lacks a kind, end to end through the real ring: every
// still is the exact frame of ffmpeg's decode from the start, matched by its pixels against every
// frame of that decode (not by a name or a time it reports), and every point that gets no still
// gets the status the table expects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "outcome/result_file.h"
#include "snapshot/result_fields.h"
#include "support/files.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"
#include "support/test_video.h"
#include "support/text.h"

namespace {

using testing_support::Ffmpeg;
using testing_support::FileBytes;
using testing_support::MeanDifference;
using testing_support::ResultOf;
using testing_support::RunProcess;
using testing_support::RunProcessToFiles;

constexpr int kTimeoutMs = 120000;
// A still's luma against the frame it shows: JPEG's loss, well under what one frame of real
// video differs from the next.
constexpr double kSameFrame = 3.0;
// Frames that differ by less than this (a frozen stretch, a slow pan at a low size) cannot be
// told apart by a JPEG of them.
constexpr double kFrozen = 1.0;

std::string g_dir;  // scratch directory of this suite

std::string Corpus(const std::string& name) {
  return std::string(SNAPSHOT_CORPUS_DIR) + "/" + name;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// ffmpeg's decode of the video from the start: each frame's time in seconds from the file's
// start (its time as the tool keeps it, which times a stream that has none at its frame rate,
// less the file's start time: the least of its streams') and its luma, in the order shown.
// Empty where ffmpeg decodes no frame.
struct Decode {
  std::vector<long double> seconds;
  std::vector<std::vector<std::uint8_t>> luma;
};

// The integer after "name" in line, where it has one.
bool NumberAfter(const std::string& line, const std::string& name, std::int64_t* value) {
  const std::size_t at = line.find(name);
  if (at == std::string::npos) return false;
  *value = std::atoll(line.c_str() + at + name.size());
  return true;
}

// What ffprobe says of the file and its first video stream: "key=value" lines of entries
// ("format=start_time"), the first of each key.
std::map<std::string, std::string> Probed(const std::string& file, const std::string& entries) {
  const std::string out = g_dir + "/probed.txt";
  std::map<std::string, std::string> fields;
  if (RunProcessToFiles("/usr/bin/ffprobe",
                        {"-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of",
                         "default=nw=1", file},
                        out, "/dev/null", kTimeoutMs) != 0)
    return fields;
  std::istringstream lines(FileBytes(out));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return fields;
}

// The pixel aspect ffmpeg gives the stills of a w x h stream turned to stillWidth x stillHeight,
// as "num:den"; 1:1 where it gives none.
std::string PixelAspect(const std::string& file, int stillWidth) {
  std::map<std::string, std::string> f = Probed(file, "stream=width,sample_aspect_ratio");
  std::string sar = f["sample_aspect_ratio"];
  const std::size_t colon = sar.find(':');
  if (colon == std::string::npos || std::atoi(sar.c_str()) <= 0 ||
      std::atoi(sar.c_str() + colon + 1) <= 0)
    return "1:1";
  // A quarter turn swaps the pixel's sides too.
  if (std::atoi(f["width"].c_str()) != stillWidth)
    sar = sar.substr(colon + 1) + ":" + sar.substr(0, colon);
  return sar;
}

Decode DecodeFromStart(const std::string& file) {
  Decode decode;
  // The file's start, as ffprobe gives it (to the microsecond); "N/A" reads as 0.
  const long double start =
      std::strtold(Probed(file, "format=start_time")["start_time"].c_str(), nullptr);
  const std::string log = g_dir + "/showinfo.txt", raw = g_dir + "/frames.gray";
  if (RunProcessToFiles(
          "/usr/bin/ffmpeg",
          {"-nostdin", "-v", "info", "-y", "-copyts", "-i", file, "-map", "0:v:0", "-vf",
           "showinfo", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", raw},
          "/dev/null", log, kTimeoutMs) != 0)
    return decode;
  std::istringstream lines(FileBytes(log));
  std::int64_t num = 0, den = 1, pts = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Parsed_showinfo") == std::string::npos) continue;
    if (NumberAfter(line, "config in time_base: ", &num)) {
      NumberAfter(line, "config in time_base: " + std::to_string(num) + "/", &den);
    } else if (line.find(" n:") != std::string::npos && NumberAfter(line, " pts:", &pts) &&
               den != 0) {
      decode.seconds.push_back(static_cast<long double>(pts) * num / den - start);
    }
  }
  const std::string bytes = FileBytes(raw);
  std::remove(raw.c_str());
  if (decode.seconds.empty() || bytes.size() % decode.seconds.size() != 0) {
    if (!bytes.empty())
      ADD_FAILURE() << file << ": ffmpeg shows " << decode.seconds.size() << " frames in "
                    << bytes.size() << " bytes";
    return {};
  }
  const std::size_t size = bytes.size() / decode.seconds.size();
  for (std::size_t i = 0; i < decode.seconds.size(); ++i)
    decode.luma.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i * size),
                             bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
  return decode;
}

// The exact still for T: the first frame of the decode at or after the file's start plus T
// (before the first frame, the first); past the last, the last. The start and T are whole
// microseconds: a frame less than half of one before is on time.
std::size_t ExpectedFrame(const Decode& d, double t) {
  for (std::size_t i = 0; i < d.seconds.size(); ++i)
    if (d.seconds[i] >= static_cast<long double>(t) - 0.5e-6L) return i;
  return d.seconds.size() - 1;
}

// Eight points spread over the frames' span, one at 0, one before the start, one past the end,
// to the microsecond.
std::vector<double> PointsOf(const Decode& d) {
  long double span = 0;
  for (long double s : d.seconds) span = std::max(span, s);
  std::vector<double> points;
  for (int i = 0; i < 8; ++i)
    points.push_back(std::round(static_cast<double>(span) * (i + 0.5) / 8 * 1e6) / 1e6);
  points.push_back(0);
  points.push_back(-1);
  points.push_back(std::round(static_cast<double>(span) * 1e6) / 1e6 + 10);
  return points;
}

struct CorpusCase {
  const char* file;  // in the corpus, or made into the scratch directory by the suite
  // What the process says where ffmpeg decodes nothing: the exit code and a part of its reason.
  int refusedWith = 0;
  const char* refusal = "";
  // Points that get no still for now, with the status they get, and the behaviour they wait for.
  const char* missingFor = "";
};

class SnapshotCorpusTest : public testing_support::SnapshotRequests {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/snapshot-corpus-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
    // Kinds the corpus lacks, made from it (the same packets in another container, or its real
    // pictures encoded anew: testsrc2's frames differ too little to tell one from the next): raw
    // HEVC and MPEG-2 streams, whose demuxers time nothing (or only the first frame), a raw MPEG-1
    // stream, whose duration they guess from the bit rate, a WebM of one frame, Ogg Theora, a
    // transport stream that starts inside a GOP, and AVIs of anamorphic DV, MJPEG and MS Video 1,
    // whose time base is the frame rate.
    const std::vector<std::vector<std::string>> made = {
        {"-i", Corpus("android-sample_h265.ts"), "-map", "0:v:0", "-c", "copy", "-f", "hevc",
         g_dir + "/made-h265.hevc"},
        {"-i", Corpus("android-sample_scte35.ts"), "-map", "0:v:0", "-c", "copy", "-f",
         "mpeg2video", g_dir + "/made-scte35.m2v"},
        {"-i", Corpus("android-bear-vp9.webm"), "-c:v", "mpeg1video", "-b:v", "2M", "-f",
         "mpeg1video", g_dir + "/made-mpeg1.m1v"},
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "1", "-c:v",
         "libvpx-vp9", g_dir + "/made-one-frame.webm"},
        {"-i", Corpus("android-bear-vp9.webm"), "-c:v", "libx264", "-x264-params",
         "keyint=30:scenecut=0", "-bf", "2", "-an", g_dir + "/gop.ts"},
        {"-i", Corpus("android-bear-vp9.webm"), "-vf", "scale=720:576,fps=25", "-c:v", "dvvideo",
         "-pix_fmt", "yuv420p", "-aspect", "16:9", "-an", g_dir + "/made-dv-16x9.avi"},
        {"-i", Corpus("android-bear-vp9.webm"), "-c:v", "mjpeg", "-q:v", "4", "-an",
         g_dir + "/made-mjpeg.avi"},
        {"-i", Corpus("android-bear-vp9.webm"), "-c:v", "msvideo1", "-an",
         g_dir + "/made-msvideo1.avi"},
        {"-i", Corpus("android-bear-vp9.webm"), "-c:v", "libtheora", "-q:v", "7", "-an",
         g_dir + "/made-theora.ogv"},
    };
    for (std::vector<std::string> args : made) {
      if (!Exists(args[1]) && args[0] == "-i") continue;
      ASSERT_TRUE(Ffmpeg(args)) << args.back();
    }
    // A capture that starts inside a GOP: the transport stream from 30 % of its packets on.
    const std::string ts = FileBytes(g_dir + "/gop.ts");
    std::ofstream(g_dir + "/made-midgop.ts", std::ios::binary)
        << ts.substr(ts.size() / 188 * 3 / 10 * 188);
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kTimeoutMs);
  }

  // Takes the points' stills of file into a folder of their own; its result file's fields.
  std::map<std::string, std::string> Take(const std::string& file, const std::string& name,
                                          const std::vector<double>& points) {
    const std::string out = g_dir + "/" + name;
    Snap(file, out, "C", points);
    std::map<std::string, std::string> result = ResultOf(out, "C");
    result["dir"] = out;
    return result;
  }

  // Every still the exact frame; every point without one as the case expects.
  void Check(const std::string& file, const CorpusCase& c) {
    SCOPED_TRACE(file);
    const Decode decode = DecodeFromStart(file);
    const std::string name = std::to_string(checked_++);
    if (decode.seconds.empty()) {
      // ffmpeg decodes nothing: a refusal with its own reason.
      const std::map<std::string, std::string> result = Take(file, name, {0, 1});
      EXPECT_EQ(result.count("exit") ? std::atoi(result.at("exit").c_str()) : -1, c.refusedWith);
      EXPECT_NE(result.count("exit.reason") ? result.at("exit.reason").find(c.refusal)
                                            : std::string::npos,
                std::string::npos)
          << (result.count("exit.reason") ? result.at("exit.reason") : "no result file");
      return;
    }
    ASSERT_EQ(c.refusedWith, 0) << "ffmpeg decodes " << decode.seconds.size() << " frames";
    const std::vector<double> points = PointsOf(decode);
    std::map<std::string, std::string> result = Take(file, name, points);
    ASSERT_TRUE(result.count("exit")) << "no result file";
    // The stills are shown at ffmpeg's pixel aspect (a 16:9 DVD's 720x576 at 64:45).
    EXPECT_EQ(result["pixel_aspect"], PixelAspect(file, std::atoi(result["width"].c_str())));
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string key = "point." + std::to_string(i) + ".";
      const std::size_t expected = ExpectedFrame(decode, points[i]);
      const std::string status = result[key + "status"];
      if (status != "written") {
        EXPECT_EQ(std::string(c.missingFor).find(status + ":"), 0u)
            << "T=" << points[i] << ": " << status << " (" << result[key + "reason"]
            << "), where ffmpeg decodes frame " << expected;
        continue;
      }
      const std::vector<std::uint8_t> still =
          testing_support::GrayPixels(result["dir"] + "/" + result[key + "still"]);
      std::vector<double> distance;
      std::size_t nearest = 0;
      for (std::size_t f = 0; f < decode.luma.size(); ++f) {
        distance.push_back(MeanDifference(still, decode.luma[f]));
        if (distance[f] < distance[nearest]) nearest = f;
      }
      EXPECT_LT(distance[expected], kSameFrame)
          << "T=" << points[i] << ": the still is frame " << nearest << " of " << decode.luma.size()
          << " (" << distance[nearest] << " from it, said at " << result[key + "frame"]
          << " s), where ffmpeg's exact frame is " << expected << " at "
          << static_cast<double>(decode.seconds[expected]) << " s (" << distance[expected]
          << " from it)";
      EXPECT_TRUE(nearest == expected ||
                  MeanDifference(decode.luma[nearest], decode.luma[expected]) < kFrozen)
          << "T=" << points[i] << ": the still is nearer frame " << nearest << " than frame "
          << expected;
    }
  }

  int checked_ = 0;
};

TEST_F(SnapshotCorpusTest, EveryStillIsTheExactFrameOrAbsentWithItsReason) {
  const CorpusCase cases[] = {
      {"android-bbb_176x144_128kbps_15fps_h263.3gp"},
      {"android-bbb_176x144_192kbps_15fps_mpeg4.mp4"},
      {"android-bbb_642x642_768kbps_30fps_vp9.webm"},
      {"android-bbb_800x640_avc_2b_firstpts_10s.mp4"},
      {"android-bbb_800x640_avc_pyramid_3b.mp4"},
      {"android-bear-vp9-odd-dimensions.webm"},
      {"android-bear-vp9.webm"},
      {"android-bt601.mov"},
      {"android-edit_list_positive_shift.mp4"},
      {"android-h265_bframes.mp4"},
      // An open GOP: from an I-frame that is no IDR the decoder drops the B-frames after it.
      {"android-iibbibb_editlist_videoonly.mp4"},
      // ffmpeg decodes nothing: the VP9 decoder finds every frame invalid, or encrypted.
      {"android-invalid-bitstream.webm", snapshot::kExitBadInput,
       "the video's frames cannot be decoded: FFmpeg's decoder rejected them"},
      {"android-roadtrip-vp92-10bit.webm"},
      {"android-sample-with-large-length.avi"},
      {"android-sample.avi"},
      {"android-sample.flv"},
      {"android-sample.mkv"},
      {"android-sample.mp4"},
      {"android-sample_android_slow_motion.mp4"},
      {"android-sample_av1.mkv"},
      {"android-sample_fragmented.mp4"},
      {"android-sample_fragmented_seekable.mp4"},
      {"android-sample_h262_mpeg_audio.ps"},
      {"android-sample_h263.ts"},
      {"android-sample_h264.ts"},
      {"android-sample_h265.ts"},
      {"android-sample_portrait.mp4"},
      {"android-sample_rotate_and_reflect.mp4"},
      {"android-sample_scte35.ts"},
      {"android-sample_htc_rotation_name.mkv"},
      {"android-sample_without_stss.mp4"},
      // An HLS segment whose timestamps jump after the first frame: no loss.
      {"android-sd-hls0000000000.ts"},
      {"android-silent-black-10s.mp4"},
      {"android-subsample_encrypted_noaltref.webm", snapshot::kExitBadInput,
       "the video is encrypted"},
      {"android-testvid_1022ms.mp4"},
      {"openh264-BA_MW_D.264"},
      {"openh264-Cisco_Men_whisper_Bframe_9.264"},
      {"openh264-SarVui.264"},
      {"android-hls-multi-segment/playlist.m3u8"},
  };
  int present = 0;
  for (const CorpusCase& c : cases) {
    if (!Exists(Corpus(c.file))) continue;
    ++present;
    Check(Corpus(c.file), c);
  }
  if (present == 0) GTEST_SKIP() << "no corpus in " << SNAPSHOT_CORPUS_DIR;
  const CorpusCase made[] = {
      {"made-h265.hevc"},      {"made-scte35.m2v"}, {"made-mpeg1.m1v"},
      {"made-one-frame.webm"}, {"made-theora.ogv"}, {"made-midgop.ts"},
      {"made-dv-16x9.avi"},    {"made-mjpeg.avi"},  {"made-msvideo1.avi"},
  };
  for (const CorpusCase& c : made) {
    const std::string file = g_dir + "/" + c.file;
    EXPECT_TRUE(Exists(file)) << file << " was not made";
    if (Exists(file)) Check(file, c);
  }
  EXPECT_EQ(present, static_cast<int>(sizeof cases / sizeof cases[0]))
      << "files of the table missing from " << SNAPSHOT_CORPUS_DIR;
}

}  // namespace
