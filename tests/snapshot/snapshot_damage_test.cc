// Damage in the middle of a stream, end to end through the real ring (Linux): a still is the
// clean file's picture for its point, byte for byte, or absent as damaged. The damage starts
// inside a GOP, a good way into the file, with the containers' own structure kept, so that the
// demuxer reads on and only the decoder can tell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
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
using testing_support::RunProcess;

constexpr int kTimeoutMs = 120000;
constexpr double kSeconds = 12;
constexpr std::size_t kTsPacket = 188;
constexpr int kVideoPid = 0x100;  // the ffmpeg tool's first stream in MPEG-TS

std::string g_dir;

// 12 s with a keyframe every 2 s; codec: ffmpeg's options after the input.
bool MakeVideo(const std::string& file, std::vector<std::string> codec) {
  const char* source =
      "testsrc2=size=320x240:rate=25:duration=12,noise=alls=8:allf=t+u,format=yuv420p";
  std::vector<std::string> args = {"-f", "lavfi", "-i", source};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(file);
  return testing_support::Ffmpeg(args);
}

int Pid(const std::string& bytes, std::size_t packet) {
  return ((bytes[packet + 1] & 0x1f) << 8) | static_cast<unsigned char>(bytes[packet + 2]);
}

// The video packets of a TS from a share of the file on, count of them.
std::vector<std::size_t> VideoPackets(const std::string& ts, double share, int count) {
  std::vector<std::size_t> packets;
  for (std::size_t at = static_cast<std::size_t>(ts.size() * share) / kTsPacket * kTsPacket;
       at + kTsPacket <= ts.size() && static_cast<int>(packets.size()) < count; at += kTsPacket)
    if (Pid(ts, at) == kVideoPid) packets.push_back(at);
  return packets;
}

// 200 video packets' payload flipped, their headers kept.
std::string FlipTsPayload(std::string ts) {
  for (std::size_t at : VideoPackets(ts, 0.42, 200)) {
    const unsigned char flags = static_cast<unsigned char>(ts[at + 3]);
    std::size_t payload = 4 + ((flags & 0x20) ? 1 + static_cast<unsigned char>(ts[at + 4]) : 0);
    for (; payload < kTsPacket; ++payload) ts[at + payload] = static_cast<char>(~ts[at + payload]);
  }
  return ts;
}

// The same 200 packets dropped.
std::string DropTsPackets(const std::string& ts) {
  const std::vector<std::size_t> dropped = VideoPackets(ts, 0.42, 200);
  std::string out;
  std::size_t next = 0;
  for (std::size_t at = 0; at < ts.size(); at += kTsPacket) {
    if (next < dropped.size() && dropped[next] == at) {
      ++next;
      continue;
    }
    out += ts.substr(at, kTsPacket);
  }
  return out;
}

// The size of the first Matroska Cluster from a share of the file on made a quarter of its own:
// the demuxer reads past its end into its blocks as elements, and loses the rest of them.
std::string SpoilCluster(std::string bytes, double share) {
  const std::size_t at =
      bytes.find("\x1F\x43\xB6\x75", static_cast<std::size_t>(bytes.size() * share));
  if (at == std::string::npos) return {};
  // The size is an EBML number: its first byte's leading zeros give its length less one.
  std::size_t length = 1;
  while (length <= 8 && !(static_cast<unsigned char>(bytes[at + 4]) & (0x80 >> (length - 1))))
    ++length;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < length; ++i)
    size = size << 8 | static_cast<unsigned char>(bytes[at + 4 + i]);
  const std::uint64_t marker = std::uint64_t{1} << (7 * length);
  size = ((size & (marker - 1)) / 4) | marker;
  for (std::size_t i = length; i-- > 0; size >>= 8)
    bytes[at + 4 + i] = static_cast<char>(size & 0xff);
  return bytes;
}

// count bytes (20,000 unless said) flipped inside the data of the container's own box or element
// (found by its tag), from a share of the file on.
std::string FlipInside(std::string bytes, const std::string& tag, double share,
                       std::size_t count = 20000) {
  const std::size_t data = bytes.find(tag);
  if (data == std::string::npos) return {};
  const std::size_t from = std::max(data + 4096, static_cast<std::size_t>(bytes.size() * share));
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

class SnapshotDamageTest : public testing_support::SnapshotRequests {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/snapshot-damage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
    const std::vector<std::string> h264 = {"-c:v",   "libx264",      "-preset",
                                           "medium", "-x264-params", "keyint=50:scenecut=0"};
    for (const char* kind : {"ts", "mp4", "mkv"})
      ASSERT_TRUE(MakeVideo(g_dir + "/clean." + kind, h264));
    ASSERT_TRUE(MakeVideo(g_dir + "/clean-hevc.mkv",
                          {"-c:v", "libx265", "-preset", "medium", "-x265-params",
                           "keyint=50:scenecut=0:log-level=error"}));
    ASSERT_TRUE(MakeVideo(g_dir + "/clean-vp9.mkv", {"-c:v", "libvpx-vp9", "-deadline", "realtime",
                                                     "-cpu-used", "8", "-g", "50"}));
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kTimeoutMs);
  }
};

TEST_F(SnapshotDamageTest, AStillIsTheCleanFilesPictureOrAbsentAsDamaged) {
  const struct {
    const char* name;
    const char* clean;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"MPEG-TS payload flipped", "clean.ts", FlipTsPayload},
      {"MPEG-TS packets dropped", "clean.ts", DropTsPackets},
      {"MP4 mdat bytes flipped", "clean.mp4",
       [](const std::string& b) { return FlipInside(b, "mdat", 0.42); }},
      {"Matroska cluster bytes flipped", "clean.mkv",
       [](const std::string& b) { return FlipInside(b, "\x1F\x43\xB6\x75", 0.42); }},
      {"Matroska Cluster's size spoiled, H.264", "clean.mkv",
       [](const std::string& b) { return SpoilCluster(b, 0.5); }},
      {"Matroska Cluster's size spoiled, HEVC", "clean-hevc.mkv",
       [](const std::string& b) { return SpoilCluster(b, 0.5); }},
      {"Matroska Cluster's size spoiled, VP9", "clean-vp9.mkv",
       [](const std::string& b) { return SpoilCluster(b, 0.5); }},
      {"HEVC Matroska, 4 KB flipped", "clean-hevc.mkv",
       [](const std::string& b) { return FlipInside(b, "\x1F\x43\xB6\x75", 0.42, 4096); }},
  };
  std::vector<double> points;
  for (int i = 0; i < 24; ++i) points.push_back((i + 0.5) / 24 * kSeconds);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reference = g_dir + "/reference-" + c.clean;
    if (!FileBytes(reference + "/D.result").size()) {
      ASSERT_EQ(Snap(g_dir + "/" + c.clean, reference, "D", points), snapshot::kExitOk);
    }
    const std::string damaged = c.damage(FileBytes(g_dir + "/" + c.clean));
    ASSERT_FALSE(damaged.empty());
    const std::string video = g_dir + "/" + std::to_string(&c - cases) + "-" + c.clean;
    std::ofstream(video, std::ios::binary) << damaged;
    const std::string out = g_dir + "/out-" + std::to_string(&c - cases);
    EXPECT_EQ(Snap(video, out, "D", points), snapshot::kExitStillsMissing);
    const auto result = testing_support::ResultOf(out, "D");
    int written = 0, missing = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(points[i]));
      const std::string status = result.at("point." + std::to_string(i) + ".status");
      const std::string still = "/" + snapshot::StillName("D", i);
      if (status == "written") {
        ++written;
        EXPECT_TRUE(FileBytes(out + still) == FileBytes(reference + still))
            << "a still called written that is not the clean file's picture";
      } else {
        ++missing;
        EXPECT_EQ(status, "damaged_frame") << result.at("point." + std::to_string(i) + ".reason");
        EXPECT_TRUE(FileBytes(out + still).empty());
      }
    }
    std::printf("%s: %d written, %d damaged\n", c.name, written, missing);
    // The damage lies in one GOP or two of six: the GOPs before it are whole.
    EXPECT_GE(written, 12);
  }
}

}  // namespace
