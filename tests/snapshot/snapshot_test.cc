// The Snapshot binary end to end: blocks go into the real ring through IPCParamWrite, the
// process beside this test binary takes them, and the stills are read back. The test videos
// carry their frame number as a row of black and white blocks, so a still tells its moment.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "ipc/IPCParamWrite.h"
#include "ipc/log_capture.h"
#include "ipc/test_process.h"
#include "keyframe_index.h"

namespace {

using testing_support::RunProcess;

constexpr int kProcessTimeoutMs = 120000;
constexpr int kBits = 10;      // frame number bits across the top rows
constexpr int kBitWidth = 16;  // pixels per bit
constexpr int kBitHeight = 16;

std::string g_dir;  // scratch directory of this run

std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A video whose frame n shows n in binary in its top rows over testsrc2.
bool MakeVideo(const std::string& file, int width, int height, double seconds,
               const std::string& codecArgs) {
  char source[512];
  std::snprintf(source, sizeof source,
                "testsrc2=size=%dx%d:rate=25:duration=%g,format=yuv420p,"
                "geq=lum='if(lt(Y\\,%d)*lt(X\\,%d)\\,255*mod(floor(N/pow(2\\,floor(X/%d)))\\,2)"
                "\\,lum(X\\,Y))':cb='cb(X\\,Y)':cr='cr(X\\,Y)'",
                width, height, seconds, kBitHeight, kBits * kBitWidth, kBitWidth);
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y",
                                   "-f",       "lavfi",     "-i",    source};
  std::string word;
  for (char c : codecArgs + " ") {
    if (c == ' ') {
      if (!word.empty()) args.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  args.push_back(file);
  return RunProcess("/usr/bin/ffmpeg", args, kProcessTimeoutMs) == 0;
}

// The luma plane of an image file, through the ffmpeg CLI; empty if it does not decode.
std::vector<std::uint8_t> GrayPixels(const std::string& image,
                                     const std::vector<std::string>& pre) {
  const std::string raw = image + ".gray";
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y"};
  args.insert(args.end(), pre.begin(), pre.end());
  args.insert(args.end(),
              {"-i", image, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", raw});
  if (RunProcess("/usr/bin/ffmpeg", args, kProcessTimeoutMs) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  unlink(raw.c_str());
  return bytes;
}

// Width and height from a JPEG's SOF0 segment; false if it is no JPEG.
bool JpegSize(const std::string& file, int* width, int* height) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  for (std::size_t i = 2; i + 9 < b.size();) {
    if (b[i] != 0xFF) return false;
    const int marker = b[i + 1];
    const std::size_t length = (b[i + 2] << 8) | b[i + 3];
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      *height = (b[i + 5] << 8) | b[i + 6];
      *width = (b[i + 7] << 8) | b[i + 8];
      return true;
    }
    i += 2 + length;
  }
  return false;
}

int FrameNumber(const std::vector<std::uint8_t>& gray, int width) {
  int n = 0;
  for (int bit = 0; bit < kBits; ++bit)
    if (gray[(kBitHeight / 2) * width + bit * kBitWidth + kBitWidth / 2] > 128) n |= 1 << bit;
  return n;
}

double MeanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

std::string NewDir(const std::string& name) {
  const std::string dir = g_dir + "/" + name;
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::unique_ptr<ipc::SnapShotParam> Block(const std::string& url, const std::string& path,
                                          const std::string& gcid,
                                          const std::vector<double>& points) {
  auto b = std::make_unique<ipc::SnapShotParam>();
  const std::u16string u = Utf16(url), p = Utf16(path), g = Utf16(gcid);
  std::memcpy(b->url, u.data(), 2 * std::min(u.size(), ipc::kUrlUnits - 1));
  std::memcpy(b->path, p.data(), 2 * std::min(p.size(), ipc::kPathUnits - 1));
  std::memcpy(b->gcid, g.data(), 2 * std::min(g.size(), ipc::kGcidUnits - 1));
  for (std::size_t i = 0; i < points.size() && i < 32; ++i) b->timePoints[i] = points[i];
  b->count = static_cast<std::int32_t>(points.size());
  return b;
}

class SnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
    std::ofstream(g_dir + "/corrupt.mp4") << std::string(4096, 'x');
    std::ofstream(g_dir + "/a-file") << "not a directory";
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kProcessTimeoutMs);
  }

  void SetUp() override { ASSERT_TRUE(channel_.Open()); }
  void TearDown() override { channel_.Close(); }

  void Send(const ipc::SnapShotParam& block) { ASSERT_TRUE(channel_.SendParam(block)); }

  int RunSnapshot() {
    return RunProcess(testing_support::SelfDir() + "/Snapshot", {}, kProcessTimeoutMs);
  }

  testing_support::LogCaptureEnv env_{os::Env::Default()};
  trace::EtwLogger logger_{&env_};
  ipc::IPCParamWrite channel_{&env_, &logger_};
};

// The frame ffmpeg -ss T picks at 25 fps from 0, or the last frame past the end.
int ExpectedFrame(double seconds, int frames) {
  if (seconds < 0) seconds = 0;
  const long long us = std::llround(seconds * 1e6);
  const long long n = (us * 25 + 999999) / 1000000;
  return static_cast<int>(n >= frames ? frames - 1 : n);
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
      {"MPEG-TS", "plain.ts", 176, 144, 150, 1.4, {0, 0.5, 1.6, 3.3, 5.96, 30}},
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string video = g_dir + "/" + c.file;
    const std::string out = NewDir(std::string("stills-") + c.file);
    Send(*Block(video, out, "G1", c.points));
    EXPECT_EQ(RunSnapshot(), snapshot::kExitOk);
    std::set<std::string> expectedFiles;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(c.points[i]));
      const std::string still = out + "/G1_" + std::to_string(i) + ".jpg";
      expectedFiles.insert("G1_" + std::to_string(i) + ".jpg");
      int w = 0, h = 0;
      ASSERT_TRUE(JpegSize(still, &w, &h));
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
      const std::vector<std::uint8_t> gray = GrayPixels(still, {});
      ASSERT_EQ(gray.size(), static_cast<std::size_t>(c.width * c.height));
      EXPECT_EQ(FrameNumber(gray, c.width), ExpectedFrame(c.points[i], c.frames));
    }
    EXPECT_EQ(Files(out), expectedFiles) << "nothing but the stills, nothing left aside";
  }
  // The duration the last process found, in ms.
  EXPECT_EQ(channel_.ReadDuration(), 6000);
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
        GrayPixels(out + "/cmp_" + std::to_string(i) + ".jpg", {});
    const std::vector<std::uint8_t> theirs = GrayPixels(video, {"-ss", std::to_string(points[i])});
    const std::vector<std::uint8_t> next =
        GrayPixels(video, {"-ss", std::to_string(points[i] + 0.04)});
    EXPECT_LT(MeanDifference(ours, theirs), 2.0) << points[i];
    EXPECT_LT(MeanDifference(ours, theirs), MeanDifference(ours, next)) << points[i];
  }
}

std::string FileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(SnapshotTest, StillsAreTheSameWhateverTheMemoryBudget) {
  // Tight budgets put several GOPs on one decoder, some on two frame threads, down to one
  // decoder for everything; the stills must not change by a byte.
  const std::string video = g_dir + "/b.mp4";
  const std::vector<double> points = {0.5, 1.2, 2.5, 3.9, 4.1, 6.6, 7.7, 9.0, 10.3, 11.5, 100};
  const std::string reference = NewDir("budget-default");
  Send(*Block(video, reference, "B", points));
  ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  for (const char* peakMiB : {"1", "38", "42", "48"}) {
    SCOPED_TRACE(std::string("peak MiB ") + peakMiB);
    const std::string out = NewDir(std::string("budget-") + peakMiB);
    Send(*Block(video, out, "B", points));
    setenv("SNAPSHOT_PEAK_MIB", peakMiB, 1);
    const int code = RunSnapshot();
    unsetenv("SNAPSHOT_PEAK_MIB");
    ASSERT_EQ(code, snapshot::kExitOk);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string name = "/B_" + std::to_string(i) + ".jpg";
      const std::string expected = FileBytes(reference + name);
      ASSERT_FALSE(expected.empty());
      EXPECT_TRUE(FileBytes(out + name) == expected) << name;
    }
  }
}

TEST_F(SnapshotTest, EveryKeyframeIsInTheIndexBeforePointsAreGrouped) {
  // The files of the test above: a keyframe every 2 s (1.6 s for plain.ts).
  const struct {
    const char* file;
    double interval;
    int keyframes;  // in the index afterwards
    bool scanned;   // by reading the packets, else by the demuxer itself
  } cases[] = {
      {"b.mp4", 2.0, 6, false},
      {"b.mkv", 2.0, 6, true},
      {"b.ts", 2.0, 6, true},
      {"plain.ts", 1.6, 4, true},
      // Seeks to clusters, not to the packets a scan finds: left to its own ways.
      {"live.mkv", 2.0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string video = g_dir + "/" + c.file;
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, video.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    AVStream* st = fmt->streams[0];
    const std::vector<snapshot::Keyframe> found = snapshot::CompleteKeyframeIndex(fmt, 0, video);
    EXPECT_EQ(found.size(), c.scanned ? static_cast<std::size_t>(c.keyframes) : 0u);
    const std::int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    for (int k = 0; k < c.keyframes; ++k) {
      SCOPED_TRACE("keyframe " + std::to_string(k));
      // Just after the keyframe's own time, the index names that keyframe.
      const std::int64_t at = start + std::llround((k * c.interval + 0.02) / av_q2d(st->time_base));
      const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(st, at, AVSEEK_FLAG_BACKWARD);
      ASSERT_NE(e, nullptr);
      EXPECT_NEAR((e->timestamp - start) * av_q2d(st->time_base), k * c.interval, 0.09);
    }
    avformat_close_input(&fmt);
  }
}

TEST_F(SnapshotTest, EachProcessTakesTheOldestUnreadBlock) {
  const std::string out = NewDir("oldest");
  Send(*Block(g_dir + "/b.mp4", out, "first", {1}));
  Send(*Block(g_dir + "/b.mp4", out, "second", {2}));
  ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  EXPECT_EQ(Files(out), std::set<std::string>{"first_0.jpg"});
  ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  EXPECT_EQ(Files(out), (std::set<std::string>{"first_0.jpg", "second_0.jpg"}));
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock) << "nothing left to take";
}

TEST_F(SnapshotTest, FailuresGiveTheirExitCodeAndWriteNothing) {
  struct Case {
    const char* name;
    std::string url;
    std::string path;  // relative to the scratch directory
    void (*spoil)(ipc::SnapShotParam*);
    int exitCode;
  };
  const std::string good = g_dir + "/b.mp4";
  const Case cases[] = {
      {"missing file", g_dir + "/missing.mp4", "out-missing", nullptr, snapshot::kExitBadInput},
      {"corrupt file", g_dir + "/corrupt.mp4", "out-corrupt", nullptr, snapshot::kExitBadInput},
      {"protocol not allowed", "concat:" + good, "out-concat", nullptr, snapshot::kExitBadInput},
      {"path is a file", good, "a-file", nullptr, snapshot::kExitBadOutput},
      {"path does not exist", good, "no/such/dir", nullptr, snapshot::kExitBadOutput},
      {"count 33", good, "out-count", [](ipc::SnapShotParam* b) { b->count = 33; },
       snapshot::kExitBadBlock},
      {"count -1", good, "out-count", [](ipc::SnapShotParam* b) { b->count = -1; },
       snapshot::kExitBadBlock},
      {"unterminated url", good, "out-url",
       [](ipc::SnapShotParam* b) { std::fill(std::begin(b->url), std::end(b->url), u'a'); },
       snapshot::kExitBadBlock},
      {"unterminated gcid", good, "out-gcid",
       [](ipc::SnapShotParam* b) { std::fill(std::begin(b->gcid), std::end(b->gcid), u'g'); },
       snapshot::kExitBadBlock},
      {"gcid leaving the directory", good, "out-gcid",
       [](ipc::SnapShotParam* b) { std::memcpy(b->gcid, u"../up", sizeof u"../up"); },
       snapshot::kExitBadBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = g_dir + "/" + c.path;
    if (c.path.rfind("out-", 0) == 0) NewDir(c.path);
    auto block = Block(c.url, out, "F", {1, 2});
    if (c.spoil) c.spoil(block.get());
    const std::set<std::string> before = Files(g_dir);
    Send(*block);
    EXPECT_EQ(RunSnapshot(), c.exitCode);
    EXPECT_EQ(Files(g_dir), before);
    if (c.path.rfind("out-", 0) == 0) {
      EXPECT_TRUE(Files(out).empty());
    }
  }
}

TEST_F(SnapshotTest, AnEmptyOrMissingRingGivesNoBlock) {
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock);
  // Every slot filled once and taken once: the reader is back at the writer's place.
  for (int i = 0; i < 30; ++i) Send(*Block(g_dir + "/b.mp4", g_dir, "W", {}));
  for (int i = 0; i < 30; ++i) ASSERT_EQ(RunSnapshot(), snapshot::kExitOk);
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock);
  // No ring at all: the process never creates one.
  channel_.Close();
  const std::string name =
      "/" + std::string(std::begin(ipc::kSharedMemoryName), std::end(ipc::kSharedMemoryName) - 1);
  shm_unlink(name.c_str());
  EXPECT_EQ(RunSnapshot(), snapshot::kExitNoBlock);
  EXPECT_FALSE(Files("/dev/shm").count(name.substr(1)));
}

}  // namespace
