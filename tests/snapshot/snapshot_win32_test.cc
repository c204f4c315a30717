// The Windows snapshot process end to end through the real ring: blocks go in through
// IPCParamWrite, Snapshot.exe beside this binary takes them and writes its stills. The videos
// come from the machine's native ffmpeg (the snapshot_videos fixture); that the stills hold the
// same pixels as the Linux build's is checked by compare_platforms.sh.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "snapshot/jpeg_size.h"
#include "support/files.h"
#include "support/param_block.h"
#include "support/playlists.h"
#include "support/snapshot_requests.h"
#include "support/test_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Block;
using testing_support::FileBytes;
using testing_support::JpegSize;

// Milliseconds, so each snapshot process gets two minutes before the wait on it gives up.
constexpr int kProcessTimeoutMs = 120000;
constexpr int kWidth = 320, kHeight = 240, kDurationMs = 6000;

// The fixture's directory, as Wine names the build machine's path.
fs::path Videos() { return fs::path(std::string("Z:") + QUORVANE_TEST_VIDEOS); }

fs::path g_dir;  // scratch directory of this run

// Gives bare names, without entering subdirectories. A folder that cannot be opened yields an
// empty range through the error_code overload, so a missing folder and an empty one look the same
// here. Being a set, the result does not depend on enumeration order.
std::set<std::u16string> Files(const fs::path& dir) {
  std::set<std::u16string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.insert(e.path().filename().u16string());
  return names;
}

// The digits are ASCII, so widening them one by one is enough: gcid C and index 5 give C_5.jpg.
std::u16string StillName(const std::u16string& gcid, std::size_t i) {
  const std::string n = std::to_string(i);
  return gcid + u"_" + std::u16string(n.begin(), n.end()) + u".jpg";
}

class SnapshotWin32Test : public testing_support::SnapshotRequests {
 protected:
  static void SetUpTestSuite() {
    wchar_t base[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, base);
    // The process id keeps two runs on one machine out of each other's files.
    g_dir = fs::path(base) / ("snapshot-test-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(g_dir);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }

  static fs::path NewDir(const fs::path& name) {
    fs::create_directories(g_dir / name);
    return g_dir / name;
  }
};

TEST_F(SnapshotWin32Test, EveryContainerGivesStillsAtTheVideosSize) {
  // Before the start, on and between keyframes (2 s apart), past the end.
  const std::vector<double> points = {-1, 0.5, 2.0, 3.3, 5.9, 100};
  for (const char* video : {"h264.mp4", "h264.ts", "hevc.mkv", "vp9.webm", "vp8.webm", "av1.ivf",
                            "mpeg4.avi", "mpeg2.mpg", "flv1.flv", "mjpeg.avi"}) {
    SCOPED_TRACE(video);
    const fs::path out = NewDir(std::string("containers-") + video);
    EXPECT_EQ(Snap(*Block(Videos() / video, out, u"C", points)), snapshot::kExitOk);
    std::set<std::u16string> expected = {u"C.result"};
    for (std::size_t i = 0; i < points.size(); ++i) {
      expected.insert(StillName(u"C", i));
      int w = 0, h = 0;
      EXPECT_TRUE(JpegSize(out / StillName(u"C", i), &w, &h)) << "point " << points[i];
      EXPECT_EQ(w, kWidth);
      EXPECT_EQ(h, kHeight);
    }
    EXPECT_EQ(Files(out), expected) << "nothing but the stills and the result, nothing aside";
    const std::string result = FileBytes(out / "C.result");
    EXPECT_EQ(result.rfind("exit=0\n", 0), 0u) << result;
    EXPECT_NE(result.find("\npoint.5.still=C_5.jpg\n"), std::string::npos) << result;
    EXPECT_NEAR(channel_.ReadDuration(), kDurationMs, 100);
  }
}

TEST_F(SnapshotWin32Test, FailuresGiveTheirExitCodeAndNoStill) {
  struct Case {
    const char* name;
    fs::path url;
    fs::path path;  // relative to the scratch directory
    void (*spoil)(ipc::SnapShotParam*);
    int exitCode;
  };
  std::ofstream(g_dir / "a-file") << "not a directory";
  const fs::path good = Videos() / "h264.mp4";
  const std::string concat = "concat:" + good.string();
  const Case cases[] = {
      {"missing file", Videos() / "missing.mp4", "out-missing", nullptr, snapshot::kExitBadInput},
      {"corrupt file", Videos() / "corrupt.mp4", "out-corrupt", nullptr, snapshot::kExitBadInput},
      {"protocol not allowed", concat, "out-concat", nullptr, snapshot::kExitBadInput},
      {"path is a file", good, "a-file", nullptr, snapshot::kExitBadOutput},
      {"path does not exist", good, "no\\such\\dir", nullptr, snapshot::kExitBadOutput},
      {"count 33", good, "out-count", [](ipc::SnapShotParam* b) { b->count = 33; },
       snapshot::kExitBadBlock},
      {"gcid leaving the directory", good, "out-gcid",
       [](ipc::SnapShotParam* b) { std::memcpy(b->gcid, u"..\\up", sizeof u"..\\up"); },
       snapshot::kExitBadBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = g_dir / c.path;
    const bool fresh = c.path.string().rfind("out-", 0) == 0;
    if (fresh) NewDir(c.path);
    auto block = Block(c.url, out, u"F", {1, 2});
    if (c.spoil) c.spoil(block.get());
    const std::set<std::u16string> before = Files(g_dir);
    EXPECT_EQ(Snap(*block), c.exitCode);
    EXPECT_EQ(Files(g_dir), before);
    // A good block whose folder can be written gets its result file, and nothing else.
    if (fresh && c.exitCode == snapshot::kExitBadInput) {
      EXPECT_EQ(Files(out), std::set<std::u16string>{u"F.result"});
      EXPECT_EQ(FileBytes(out / "F.result").rfind("exit=4\n", 0), 0u);
    } else if (fresh) {
      EXPECT_TRUE(Files(out).empty());
    }
  }
}

// A blocked open would hold the process until it is killed; a refusal ends it as soon as Wine
// has started it.
constexpr int kRefusedWithinMs = 10000;

TEST_F(SnapshotWin32Test, APlaylistsEntriesAreOpenedAsTheInputIsAndAListIsRefused) {
  // An HLS playlist's entry is opened as the input itself is: the NUL device (a reserved name
  // takes any extension) refused at once, in its own words, a regular segment read. An
  // ffconcat list is no video the process reads, whatever it names.
  fs::copy_file(Videos() / "h264.ts", g_dir / "segment.ts", fs::copy_options::overwrite_existing);
  const struct {
    bool hls;
    const char* entry;
    int exitCode;
    const char* reason;  // in exit.reason; null with exit 0
  } cases[] = {
      {true, "NUL.ts", snapshot::kExitBadInput, "NUL.ts\", which the input names, is a device"},
      {true, "segment.ts", snapshot::kExitOk, nullptr},
      {false, "NUL.ts", snapshot::kExitBadInput, "the input is an ffconcat list"},
      {false, "segment.ts", snapshot::kExitBadInput, "the input is an ffconcat list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hls ? "HLS" : "ffconcat") + " naming " + c.entry);
    // Not named after the entry: a name that starts with NUL is the device too.
    const std::string name = "list-" + std::to_string(&c - cases) + (c.hls ? ".m3u8" : ".ffconcat");
    std::ofstream(g_dir / name) << (c.hls
                                        ? testing_support::HlsPlaylist(c.entry, kDurationMs / 1000)
                                        : testing_support::FfconcatList(c.entry));
    const fs::path out = NewDir(name + "-out");
    ASSERT_TRUE(Send(*Block(g_dir / name, out, u"P", {1})));
    testing_support::TestProcess process;
    ASSERT_TRUE(process.Start(SnapshotExe(), {}));
    EXPECT_EQ(process.Wait(kRefusedWithinMs), c.exitCode);
    const std::string result = FileBytes(out / "P.result");
    if (c.reason) {
      EXPECT_NE(result.find("\nexit.reason="), std::string::npos) << result;
      EXPECT_NE(result.find(c.reason), std::string::npos) << result;
    } else {
      EXPECT_NE(result.find("\npoint.0.status=written\n"), std::string::npos) << result;
    }
  }
}

// No still without the lock, but a result file that says why; none where the result cannot go.
TEST_F(SnapshotWin32Test, ADirectoryAtTheLocksOrTheResultsNameIsAFailureWithItsReason) {
  for (const char* name : {".D.snapshot-lock", "D.result"}) {
    SCOPED_TRACE(name);
    const fs::path out = NewDir(std::string("taken-") + name);
    fs::create_directories(out / name);
    EXPECT_EQ(Snap(*Block(Videos() / "h264.mp4", out, u"D", {1})), snapshot::kExitBadOutput);
    std::set<std::u16string> expected{fs::path(name).u16string(), u"D.result"};
    EXPECT_EQ(Files(out), expected);
  }
}

TEST_F(SnapshotWin32Test, GcidsThatCannotNameAWindowsFileAreBadRequests) {
  const fs::path out = NewDir("out-names");
  for (const char16_t* gcid : {u"NUL.x", u"con.txt", u"COM1.a", u"aux", u"lpt9 .b", u"a*b", u"a?b",
                               u"a<b", u"a>b", u"a\"b", u"a|b"}) {
    SCOPED_TRACE(fs::path(std::u16string(gcid)).string());
    EXPECT_EQ(Snap(*Block(Videos() / "h264.mp4", out, gcid, {1})), snapshot::kExitBadBlock);
  }
  EXPECT_TRUE(Files(out).empty());
}

TEST_F(SnapshotWin32Test, KilledWritersLeaveNoTemporaryAfterTheNextRequest) {
  // 32 stills, killed at moments spread over their writing, then one request that completes.
  const fs::path video = Videos() / "h264.mp4";
  const fs::path out = NewDir("killed");
  const std::vector<double> points(32, 0.5);
  auto temporaries = [&] {
    std::size_t n = 0;
    for (const std::u16string& name : Files(out)) n += name.find(u".part-") != name.npos;
    return n;
  };
  std::size_t leftAfterKills = 0;
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    // The stills go, what killed writers left stays: this process's first still shows it writing.
    for (const std::u16string& name : Files(out))
      if (name.rfind(u"K_", 0) == 0) fs::remove(out / name);
    ASSERT_TRUE(Send(*Block(video, out, u"K", points)));
    testing_support::TestProcess process;
    ASSERT_TRUE(process.Start(SnapshotExe(), {}));
    auto writing = [&] {
      for (const std::u16string& name : Files(out))
        if (name.rfind(u"K_", 0) == 0) return true;
      return false;
    };
    for (int waited = 0; !writing() && waited < kProcessTimeoutMs; ++waited) Sleep(1);
    Sleep(static_cast<DWORD>(kill * 5));
    process.Terminate(kProcessTimeoutMs);
    leftAfterKills += temporaries();
  }
  RecordProperty("temporaries_left_by_20_kills", std::to_string(leftAfterKills));
  // And one a writer left where the file system kept its name.
  std::ofstream(out / ".K_3.jpg.part-0123456789abcdef01234567") << "half a still";
  ASSERT_EQ(Snap(*Block(video, out, u"K", {1})), snapshot::kExitOk);
  EXPECT_EQ(temporaries(), 0u);
  for (const std::u16string& name : Files(out)) {
    if (name == u"K.result") continue;
    int w = 0, h = 0;
    EXPECT_TRUE(name.rfind(u"K_", 0) == 0 && JpegSize(out / name, &w, &h))
        << fs::path(name).string() << " is a whole still";
  }
  EXPECT_EQ(FileBytes(out / "K.result").rfind("exit=0\n", 0), 0u);
}

TEST_F(SnapshotWin32Test, GcidsDifferingInCaseWriteOneWholeSetAtATime) {
  // Two requests that Windows files take for one name, at once: the later waits for the earlier
  // and then replaces its stills, so the folder holds one request's set.
  std::vector<double> points;
  for (int i = 0; i < 32; ++i) points.push_back(i * 0.18);
  const struct {
    std::u16string gcid;
    const char* video;
  } requests[] = {{u"Case", "h264.mp4"}, {u"case", "hevc.mkv"}};
  std::vector<std::vector<std::string>> references;
  for (const auto& r : requests) {
    const fs::path ref = NewDir("case-reference-" + std::string(r.video));
    ASSERT_EQ(Snap(*Block(Videos() / r.video, ref, r.gcid, points)), snapshot::kExitOk);
    references.emplace_back();
    for (std::size_t i = 0; i < points.size(); ++i)
      references.back().push_back(FileBytes(ref / StillName(r.gcid, i)));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path out = NewDir("case-" + std::to_string(round));
    for (const auto& r : requests)
      ASSERT_TRUE(Send(*Block(Videos() / r.video, out, r.gcid, points)));
    testing_support::TestProcess first, second;
    const std::string exe = SnapshotExe();
    ASSERT_TRUE(first.Start(exe, {}));
    ASSERT_TRUE(second.Start(exe, {}));
    EXPECT_EQ(first.Wait(kProcessTimeoutMs), snapshot::kExitOk);
    EXPECT_EQ(second.Wait(kProcessTimeoutMs), snapshot::kExitOk);
    ASSERT_EQ(Files(out).size(), points.size() + 1) << "the stills and one result file";
    // Whose set it is, from the first still; every other still is of the same set.
    const std::string still0 = FileBytes(out / StillName(u"case", 0));
    const std::size_t owner = still0 == references[0][0] ? 0 : 1;
    for (std::size_t i = 0; i < points.size(); ++i)
      EXPECT_EQ(FileBytes(out / StillName(u"case", i)), references[owner][i]) << "still " << i;
  }
}

TEST_F(SnapshotWin32Test, ASecondRequestReplacesItsStillsWhole) {
  const fs::path video = Videos() / "h264.mp4";
  const fs::path out = NewDir("replace");
  const fs::path reference = NewDir("replace-reference");
  ASSERT_EQ(Snap(*Block(video, reference, u"R", {4.2})), snapshot::kExitOk);
  ASSERT_EQ(Snap(*Block(video, out, u"R", {1.0})), snapshot::kExitOk);
  const std::string first = FileBytes(out / "R_0.jpg");
  ASSERT_EQ(Snap(*Block(video, out, u"R", {4.2})), snapshot::kExitOk);
  const std::string second = FileBytes(out / "R_0.jpg");
  EXPECT_NE(second, first);
  EXPECT_EQ(second, FileBytes(reference / "R_0.jpg"));
  EXPECT_EQ(Files(out), (std::set<std::u16string>{u"R_0.jpg", u"R.result"}))
      << "no temporary left aside";
  const DWORD attributes = GetFileAttributesW((out / "R_0.jpg").c_str());
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0u) << "a plain file";
}

TEST_F(SnapshotWin32Test, NonAsciiFolderAndFileNames) {
  const fs::path out = NewDir(fs::path(u"Stills \u9759\u6b62\u753b \u00fc"));
  const fs::path video = g_dir / fs::path(u"vid\u00e9o \u6620\u50cf.mp4");
  fs::copy_file(Videos() / "h264.mp4", video, fs::copy_options::overwrite_existing);
  const std::u16string gcid = u"\u30b9\u30c1\u30eb";
  ASSERT_EQ(Snap(*Block(video, out, gcid, {0.5, 3})), snapshot::kExitOk);
  EXPECT_EQ(Files(out),
            (std::set<std::u16string>{StillName(gcid, 0), StillName(gcid, 1), gcid + u".result"}));
  int w = 0, h = 0;
  EXPECT_TRUE(JpegSize(out / StillName(gcid, 1), &w, &h));
  EXPECT_EQ(w, kWidth);
}

}  // namespace
