// Damage in the middle of a stream, end to end through the real ring (Linux): a still is the
// clean file's picture for its point, byte for byte, or absent as damaged. The damage starts
// inside a GOP, a good way into the file, with the containers' own structure kept, so that the
// demuxer reads on and only the decoder can tell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "ipc/IPCParamWrite.h"
#include "request.h"
#include "snapshot/param_block.h"
#include "snapshot/result_fields.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/test_process.h"
#include "task/SnapshotExe.h"

namespace {

using testing_support::FileBytes;
using testing_support::RunProcess;

constexpr int kTimeoutMs = 120000;
constexpr double kSeconds = 12;
constexpr std::size_t kTsPacket = 188;
constexpr int kVideoPid = 0x100;  // the ffmpeg tool's first stream in MPEG-TS

std::string g_dir;

bool MakeVideo(const std::string& file) {
  const char* source =
      "testsrc2=size=320x240:rate=25:duration=12,noise=alls=8:allf=t+u,format=yuv420p";
  return RunProcess("/usr/bin/ffmpeg",
                    {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-c:v",
                     "libx264", "-preset", "medium", "-x264-params", "keyint=50:scenecut=0", file},
                    kTimeoutMs) == 0;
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

// 20,000 bytes flipped inside the data of the container's own box or element (found by its
// tag), from a share of the file on.
std::string FlipInside(std::string bytes, const std::string& tag, double share) {
  const std::size_t data = bytes.find(tag);
  if (data == std::string::npos) return {};
  const std::size_t from = std::max(data + 4096, static_cast<std::size_t>(bytes.size() * share));
  for (std::size_t i = from; i < from + 20000 && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

class SnapshotDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/snapshot-damage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_dir = pattern;
    for (const char* kind : {"ts", "mp4", "mkv"}) ASSERT_TRUE(MakeVideo(g_dir + "/clean." + kind));
  }
  static void TearDownTestSuite() {
    if (!g_dir.empty()) RunProcess("/bin/rm", {"-rf", g_dir}, kTimeoutMs);
  }
  void SetUp() override { ASSERT_TRUE(channel_.Open()); }
  void TearDown() override { channel_.Close(); }

  int Snap(const std::string& video, const std::string& out, const std::vector<double>& points) {
    mkdir(out.c_str(), 0755);
    if (!channel_.SendParam(*testing_support::Block(video, out, "D", points))) return -1;
    return RunProcess(testing_support::SelfDir() + "/" + task::SnapshotExeName(), {}, kTimeoutMs);
  }

  testing_support::LogCaptureEnv env_{os::Env::Default()};
  trace::EtwLogger logger_{&env_};
  ipc::IPCParamWrite channel_{&env_, &logger_};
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
  };
  std::vector<double> points;
  for (int i = 0; i < 24; ++i) points.push_back((i + 0.5) / 24 * kSeconds);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reference = g_dir + "/reference-" + c.clean;
    if (!FileBytes(reference + "/D.result").size()) {
      ASSERT_EQ(Snap(g_dir + "/" + c.clean, reference, points), snapshot::kExitOk);
    }
    const std::string damaged = c.damage(FileBytes(g_dir + "/" + c.clean));
    ASSERT_FALSE(damaged.empty());
    const std::string video = g_dir + "/" + std::to_string(&c - cases) + "-" + c.clean;
    std::ofstream(video, std::ios::binary) << damaged;
    const std::string out = g_dir + "/out-" + std::to_string(&c - cases);
    EXPECT_EQ(Snap(video, out, points), snapshot::kExitStillsMissing);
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
