// The module through the real launcher and runtime. Each test runs in a directory holding
// copies of snaphost, the module, the runtime and this binary under the snapshot process's
// name: started as the snapshot process, it records the block it takes from the ring with the
// snapshot process's own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/SnapShotParam.h"
#include "os/env.h"
#include "process/ring_client.h"
#include "snapshot/jpeg_size.h"
#include "support/files.h"
#include "support/flag.h"
#include "support/silent_listener.h"
#include "support/test_process.h"
#include "support/text.h"
#include "task/SnapshotExe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include "support/http_server.h"
#include "support/test_video.h"
#endif

namespace fs = std::filesystem;
using testing_support::FileBytes;

namespace {

constexpr int kRunTimeoutMs = 60000;

// Build paths are Unix paths; under Wine they live on drive Z:.
std::string Native(const char* path) {
#if defined(_WIN32)
  if (path[0] == '/') return std::string("Z:") + path;
#endif
  return path;
}

void WriteFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// ---- The recording snapshot process.

bool StartsWith(const char16_t* text, const char16_t* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// Takes the oldest unread block as a snapshot process does; a gcid that begins with
// "duration" reports its first time point as the duration. Then saves the block as
// <path>/<gcid>.block, whole or not at all.
int RecordBlock() {
  snapshot::RingClient ring(os::Env::Default());
  if (!ring.Open()) return 2;
  ipc::SnapShotParam block;
  switch (ring.Take(&block)) {
    case snapshot::TakeResult::kTaken:
      break;
    case snapshot::TakeResult::kEmpty:
      return 4;
    default:
      return 3;
  }
  if (StartsWith(block.gcid, u"duration") &&
      !ring.ReportDuration(static_cast<std::int32_t>(block.timePoints[0])))
    return 3;

  block.path[ipc::kPathUnits - 1] = 0;
  block.gcid[ipc::kGcidUnits - 1] = 0;
  const fs::path dir(std::u16string(block.path));
  const fs::path tmp = dir / (std::u16string(block.gcid) + u".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&block), sizeof(block));
    if (!out) return 5;
  }
  std::error_code ec;
  fs::rename(tmp, dir / (std::u16string(block.gcid) + u".block"), ec);
  return ec ? 6 : 0;
}

bool StartedAsSnapshot() {
  char path[os::kMaxPath] = {0};
  if (!os::Env::Default()->GetHostExecutablePath(path, sizeof(path))) return false;
  const std::string name = fs::path(path).filename().string();
  return name == task::SnapshotExeName();
}

// ---- The directory the launcher runs from.

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// Where snaphost runs from: the recording snapshot process, or the real one.
enum class Side { kRecorder, kReal };

// --layout=DIR: the real side is a copy of that folder (a Windows layout: snaphost, the
// module, the runtime and a Snapshot.exe), not of the build's own files.
std::string g_layout;

class HostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() /
           ("quorvane_host_" + std::to_string(testing_support::ProcessId()));
    fs::remove_all(dir_);
    char self[os::kMaxPath] = {0};
    os::Env::Default()->GetHostExecutablePath(self, sizeof(self));
    Install(Side::kRecorder, self);
#if defined(QUORVANE_SNAPSHOT)
    if (g_layout.empty()) Install(Side::kReal, Native(QUORVANE_SNAPSHOT));
#endif
    if (!g_layout.empty()) InstallLayout(g_layout);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static fs::path Home(Side side) { return dir_ / (side == Side::kReal ? "real" : "recorder"); }

  static void Install(Side side, const std::string& snapshot) {
    const fs::path home = Home(side);
    fs::create_directories(home);
    const auto copy = [&](const std::string& from, const std::string& name) {
      fs::copy_file(from, home / name, fs::copy_options::overwrite_existing);
    };
    copy(Native(QUORVANE_SNAPHOST), std::string("snaphost") + os::kExecutableSuffix);
    copy(Native(QUORVANE_MODULE), fs::path(QUORVANE_MODULE).filename().string());
    copy(Native(QUORVANE_RUNTIME), fs::path(QUORVANE_RUNTIME).filename().string());
    copy(snapshot, task::SnapshotExeName());
  }

  static void InstallLayout(const std::string& layout) {
    const fs::path home = Home(Side::kReal);
    fs::create_directories(home);
    for (const std::string& name : LayoutFiles())
      fs::copy_file(fs::path(layout) / name, home / name, fs::copy_options::overwrite_existing);
  }
  static std::vector<std::string> LayoutFiles() {
    return {std::string("snaphost") + os::kExecutableSuffix,
            fs::path(QUORVANE_MODULE).filename().string(),
            fs::path(QUORVANE_RUNTIME).filename().string(), task::SnapshotExeName()};
  }

  static fs::path Snaphost(Side side) {
    return Home(side) / (std::string("snaphost") + os::kExecutableSuffix);
  }
  static fs::path Module() { return Home(Side::kRecorder) / fs::path(QUORVANE_MODULE).filename(); }
  static fs::path Runtime() {
    return Home(Side::kRecorder) / fs::path(QUORVANE_RUNTIME).filename();
  }

  // A fresh, empty directory for one run's output.
  static fs::path Fresh(const std::string& name) {
    const fs::path out = dir_ / name;
    fs::remove_all(out);
    fs::create_directories(out);
    return out;
  }

  static RunResult Snap(const std::vector<std::string>& args, Side side = Side::kRecorder) {
    static int n = 0;
    const fs::path out = dir_ / ("run" + std::to_string(n) + ".out");
    const fs::path err = dir_ / ("run" + std::to_string(n++) + ".err");
    RunResult run;
    run.code = testing_support::RunProcessToFiles(Snaphost(side).string(), args, out.string(),
                                                  err.string(), kRunTimeoutMs);
    run.out = FileBytes(out);
    run.err = FileBytes(err);
    return run;
  }

  static fs::path dir_;
};

fs::path HostTest::dir_;

std::string Describe(const RunResult& run) {
  return "exit " + std::to_string(run.code) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

// ---- Exports.

#if defined(_WIN32)
// Names in the export directory of a loaded image.
std::vector<std::string> ExportNames(HMODULE module) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  if (entry.Size == 0) return names;
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    names.push_back(reinterpret_cast<const char*>(base + rvas[i]));
  return names;
}

TEST_F(HostTest, ModuleExportsExactlyTheTwoEntryPointsUndecorated) {
  HMODULE module =
      LoadLibraryExW(Module().wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(ExportNames(module),
            (std::vector<std::string>{"HalcyraModule_Init", "HalcyraModule_Uninit"}));
  auto init = reinterpret_cast<int(__cdecl*)(void*)>(
      reinterpret_cast<void*>(GetProcAddress(module, "HalcyraModule_Init")));
  auto uninit = reinterpret_cast<void(__cdecl*)()>(
      reinterpret_cast<void*>(GetProcAddress(module, "HalcyraModule_Uninit")));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(uninit, nullptr);
  // No script environment in this process: nothing is registered, and still 0.
  EXPECT_EQ(init(nullptr), 0);
  uninit();
  EXPECT_TRUE(FreeLibrary(module));
}
#else
TEST_F(HostTest, ModuleExportsExactlyTheTwoEntryPointsUndecorated) {
  void* module = dlopen(Module().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto init = reinterpret_cast<int (*)(void*)>(dlsym(module, "HalcyraModule_Init"));
  auto uninit = reinterpret_cast<void (*)()>(dlsym(module, "HalcyraModule_Uninit"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(uninit, nullptr);
  // Nothing of the component leaks into the dynamic symbol table.
  for (const char* hidden :
       {"_ZN4task9MainEntry11GetInstanceEv", "_ZN12LuaInterFace4StopEP9lua_State",
        "_ZN5trace9EtwLogger8InstanceEv", "_ZN2os3Env7DefaultEv"})
    EXPECT_EQ(dlsym(module, hidden), nullptr) << hidden;
  // No script environment in this process: nothing is registered, and still 0.
  EXPECT_EQ(init(nullptr), 0);
  uninit();
  EXPECT_EQ(dlclose(module), 0);
}
#endif

// ---- The launcher's own failures.

TEST_F(HostTest, LauncherReportsEachFailureWithItsOwnExitCode) {
  const fs::path scripts = Fresh("launcher");
  WriteFile(scripts / "syntax.lua", "local x = = 1\n");
  WriteFile(scripts / "raise.lua", "local function inner() error('boom') end\ninner()\n");
  WriteFile(scripts / "args.lua",
            "#!/usr/bin/env snaphost\n"
            "assert(arg[0]:find('args.lua', 1, true), arg[0])\n"
            "assert(arg[1] == 'a b' and arg[2] == '' and arg[3] == nil)\n"
            "assert(select('#', ...) == 2 and (...) == 'a b')\n"
            "assert(Varnel.SnapShot.Core, 'no object')\n"
            "print('args ok ' .. host.platform)\n");
  const std::string missing = (scripts / "missing.lua").string();
  const std::string args = (scripts / "args.lua").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* stream;  // "out" or "err"
    const char* text;
  } cases[] = {
      {{args, "a b", ""}, 0, "out", "args ok"},
      {{"--module", Module().string(), args, "a b", ""}, 0, "out", "args ok"},
      {{(scripts / "raise.lua").string()}, 1, "err", "stack traceback:"},
      {{(scripts / "raise.lua").string()}, 1, "err", "boom"},
      {{}, 2, "err", "usage: snaphost"},
      {{"--module"}, 2, "err", "usage: snaphost"},
      {{"--bogus", args}, 2, "err", "usage: snaphost"},
      {{"--help"}, 0, "out", "exit codes"},
      {{"--module", (scripts / "none.so").string(), args}, 3, "err", "cannot load module"},
      {{"--module", Runtime().string(), args}, 4, "err", "has no export HalcyraModule_Init"},
      {{missing}, 5, "err", "cannot read script"},
      {{(scripts / "syntax.lua").string()}, 6, "err", "does not parse"},
  };
  for (const Case& c : cases) {
    const RunResult run = Snap(c.args);
    const std::string& stream = std::string(c.stream) == "out" ? run.out : run.err;
    EXPECT_EQ(run.code, c.code) << (c.args.empty() ? "" : c.args[0]) << "\n" << Describe(run);
    EXPECT_NE(stream.find(c.text), std::string::npos) << c.text << "\n" << Describe(run);
  }
}

// ---- The script face, and what the snapshot side received.

ipc::SnapShotParam ReadBlock(const fs::path& file) {
  ipc::SnapShotParam block;
  std::memset(&block, 0xAB, sizeof(block));
  const std::string bytes = FileBytes(file);
  EXPECT_EQ(bytes.size(), sizeof(block)) << file;
  if (bytes.size() == sizeof(block)) std::memcpy(&block, bytes.data(), sizeof(block));
  return block;
}

std::u16string Field(const char16_t* field, std::size_t units) {
  std::u16string text;
  for (std::size_t i = 0; i < units && field[i]; ++i) text.push_back(field[i]);
  return text;
}

TEST_F(HostTest, ScriptMethodsThroughSnaphost) {
  const fs::path out = Fresh("binding");
  const RunResult run = Snap({Native(QUORVANE_TEST_SCRIPTS "/binding.lua"), out.string()});
  ASSERT_EQ(run.code, 0) << Describe(run);

  struct Expected {
    const char* gcid;
    const char* url;
    std::vector<double> points;
  } expected[] = {
      {"forty", "file:///forty.mp4", {}},
      {"mixed", "file:///mixed.mp4", {1, 2.5, 0, 0, 0, 16, 3.75}},
      {"42", "file:///n.mp4", {1}},
      {"numurl", "1234", {5}},
      {"duration1", "file:///d.mp4", {7384000}},
      {"duration2", "file:///d.mp4", {1000000000}},
  };
  for (int i = 1; i <= 32; ++i) expected[0].points.push_back(i);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.gcid);
    const ipc::SnapShotParam block = ReadBlock(out / (std::string(e.gcid) + ".block"));
    EXPECT_EQ(Field(block.gcid, ipc::kGcidUnits), testing_support::Utf16(e.gcid));
    EXPECT_EQ(Field(block.url, ipc::kUrlUnits), testing_support::Utf16(e.url));
    EXPECT_EQ(fs::path(Field(block.path, ipc::kPathUnits)), out);
    ASSERT_EQ(block.count, static_cast<std::int32_t>(e.points.size()));
    for (int i = 0; i < ipc::kMaxTimePoints; ++i) {
      const double want = i < block.count ? e.points[static_cast<std::size_t>(i)] : 0.0;
      EXPECT_EQ(block.timePoints[i], want) << "point " << i;
    }
  }
  // Refused requests never reached the ring.
  for (const char* gcid :
       {"nopoints", "nilpoints", "emptypoints", "raw", "after", "g", "nulurl", "nul", "nulpath"})
    EXPECT_FALSE(fs::exists(out / (std::string(gcid) + ".block"))) << gcid;
}

#if defined(QUORVANE_SNAPSHOT)
// The real snapshot process: admission results. The processes wait on a server that never
// answers, so none ends before the table is full however slow the machine; once the script
// says it is, closing the server ends them with the bad-input code and frees their gcids.
TEST_F(HostTest, AdmissionWithTheRealSnapshotProcess) {
  testing_support::SilentListener server;
  ASSERT_TRUE(server.ok());
  const fs::path out = Fresh("ring_side");
  const fs::path work = Fresh("ring_side_work");
  const fs::path full = work / "full";
  testing_support::TestProcess host;
  ASSERT_TRUE(host.StartToFiles(
      Snaphost(Side::kReal).string(),
      {Native(QUORVANE_TEST_SCRIPTS "/ring_side.lua"), out.string(), server.Url(""), full.string()},
      (work / "host.out").string(), (work / "host.err").string()));
  const long long deadline = testing_support::NowMs() + kRunTimeoutMs;
  while (!fs::exists(full) && testing_support::NowMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.Close();
  const int code = host.Wait(kRunTimeoutMs);
  ASSERT_EQ(code, 0) << FileBytes(work / "host.out") << FileBytes(work / "host.err");
}
#endif

#if defined(QUORVANE_SNAPSHOT) && defined(QUORVANE_TEST_VIDEOS)
// Under Wine: script, module, ring and the real Snapshot.exe on a 6 s H.264 video from the
// snapshot_videos fixture give 106, stills at the video's size, and GetSnapTime from the
// duration the process found.
TEST_F(HostTest, WholeChainOnWindows) {
  const fs::path out = Fresh("chain");
  const fs::path go = Fresh("chain_work") / "go";
  WriteFile(go, "");  // no trace controller to wait for
  const RunResult run =
      Snap({Native(QUORVANE_TEST_SCRIPTS "/chain.lua"), Native(QUORVANE_TEST_VIDEOS "/h264.mp4"),
            out.string(), go.string(), "00:00:03"},
           Side::kReal);
  ASSERT_EQ(run.code, 0) << Describe(run);
  for (int i = 0; i < 4; ++i) {
    const fs::path still = out / ("chain_" + std::to_string(i) + ".jpg");
    int width = 0, height = 0;
    EXPECT_TRUE(testing_support::JpegSize(still, &width, &height)) << still;
    EXPECT_EQ(width, 320) << still;
    EXPECT_EQ(height, 240) << still;
  }
}
#endif

#if defined(QUORVANE_SNAPSHOT) && defined(QUORVANE_SNAPTRACE) && !defined(_WIN32)
using testing_support::CountOf;
using testing_support::MakeVideo;

// Script, module, ring, the real snapshot process, JPEGs on disk at the video's size, and the
// trace lines as a real controller received them.
TEST_F(HostTest, WholeChainOnLinux) {
  if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/bin/ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe are needed (scripts/setup.sh installs them)";
  const fs::path out = Fresh("chain");
  const fs::path work = Fresh("chain_work");
  const std::string video = (work / "chain.mp4").string();
  ASSERT_TRUE(MakeVideo(video, 320, 240, 2));
  testing_support::TestProcess trace;
  ASSERT_TRUE(trace.StartToFiles(QUORVANE_SNAPTRACE, {"--level", "5"},
                                 (work / "trace.out").string(), (work / "trace.err").string()));
  testing_support::TestProcess host;
  const fs::path go = work / "go";
  ASSERT_TRUE(host.StartToFiles(
      Snaphost(Side::kReal).string(),
      {QUORVANE_TEST_SCRIPTS "/chain.lua", video, out.string(), go.string(), "00:00:01"},
      (work / "host.out").string(), (work / "host.err").string()));
  // The script waits until the controller has enabled its provider.
  for (int i = 0; i < 1000; ++i) {
    if (FileBytes(work / "host.out").find("Tracing enabled for Level 5") != std::string::npos) {
      WriteFile(go, "");
      break;
    }
    usleep(10000);
  }
  const int code = host.Wait(kRunTimeoutMs);
  EXPECT_EQ(trace.Terminate(5000), 0) << FileBytes(work / "trace.err");
  ASSERT_EQ(code, 0) << FileBytes(work / "host.out") << FileBytes(work / "host.err");

  for (int i = 0; i < 4; ++i) {
    const fs::path still = out / ("chain_" + std::to_string(i) + ".jpg");
    const fs::path probe = work / ("probe" + std::to_string(i));
    EXPECT_EQ(testing_support::RunProcessToFiles(
                  "/usr/bin/ffprobe",
                  {"-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=codec_name,width,height", "-of", "csv=p=0", still.string()},
                  probe.string(), probe.string() + ".err", kRunTimeoutMs),
              0)
        << still;
    EXPECT_EQ(FileBytes(probe), "mjpeg,320,240\n") << still;
  }

  // One request line: the table given as URL wrote none.
  const std::string lines = FileBytes(work / "trace.out");
  const std::string request =
      "WARNING [.\\MainEntry - MainEntry::GetSnapShot - 52] [Quorvane] 截图任务 URL: ";
  EXPECT_EQ(CountOf(lines, request + video + "\n"), 1) << lines;
  EXPECT_EQ(CountOf(lines, "截图任务 URL: "), CountOf(lines, request)) << lines;
  // The forged URL stays on its own line, its line break and escape shown escaped.
  EXPECT_EQ(CountOf(lines, request + "forged\\n2024-01-01 00:00:00.000 ERROR [fake]\\x1b[2J\n"), 1)
      << lines;
  EXPECT_EQ(CountOf(lines, "\n2024-01-01"), 0) << lines;
  EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
  const std::size_t started = lines.find(
      "ERROR [.\\MainEntry - MainEntry::GetSnapShot - 121] [Quorvane] 执行ExecuteCore函数成功");
  const std::size_t stop = lines.find(
      "INFORMATION [.\\Quorvane - LuaInterFace::Stop - 104] [Quorvane] Stop lua调用 全部关闭\n");
  const std::size_t stopped =
      lines.find("INFORMATION [.\\MainEntry - MainEntry::Stop - 157] [Quorvane] Stop 函数调用");
  ASSERT_NE(started, std::string::npos) << lines;
  ASSERT_NE(stop, std::string::npos) << lines;
  ASSERT_NE(stopped, std::string::npos) << lines;
  EXPECT_LT(lines.find(request), started);
  EXPECT_LT(started, stop);
  EXPECT_LT(stop, stopped);
}

// The two examples as the README runs them.
TEST_F(HostTest, ExamplesTakeStillsOfASampleVideo) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const fs::path work = Fresh("examples");
  const std::string video = (work / "sample.mp4").string();
  ASSERT_TRUE(MakeVideo(video, 640, 360, 4));
  const RunResult demo =
      Snap({QUORVANE_EXAMPLES "/demo.lua", video, (work / "demo").string(), "4", "8"}, Side::kReal);
  EXPECT_EQ(demo.code, 0) << Describe(demo);
  EXPECT_NE(demo.out.find("-> 106 (started"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("8 of 8 stills in"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("GetSnapTime(0.50) = 00:00:02"), std::string::npos) << demo.out;
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(fs::exists(work / "demo" / ("sample_" + std::to_string(i) + ".jpg"))) << i;

  const RunResult snap = Snap(
      {QUORVANE_EXAMPLES "/snap.lua", video, (work / "snap").string(), "0.5", "3.5"}, Side::kReal);
  EXPECT_EQ(snap.code, 0) << Describe(snap);
  EXPECT_NE(snap.out.find("result 106 (started"), std::string::npos) << snap.out;
  EXPECT_NE(snap.out.find("2 of 2 stills written"), std::string::npos) << snap.out;

  // A URL stays as it is; only local paths are made absolute.
  testing_support::HttpServer server(testing_support::HttpServer::Mode::kRanges);
  ASSERT_TRUE(server.ok());
  server.Serve("/sample.mp4", video);
  const RunResult http = Snap({QUORVANE_EXAMPLES "/snap.lua", server.Url("/sample.mp4"),
                               (work / "http").string(), "0.5", "3.5"},
                              Side::kReal);
  EXPECT_EQ(http.code, 0) << Describe(http);
  EXPECT_NE(http.out.find("2 of 2 stills written"), std::string::npos) << http.out;
}

// What a script learns when stills are missing: the reason, as soon as the snapshot process
// has ended (its result file), not after the 20 s the wait gives a silent process; checks a
// script can make itself come first. One line each, never a traceback.
TEST_F(HostTest, ExamplesSayWhyStillsAreMissing) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const fs::path work = Fresh("examples_missing");
  const std::string video = (work / "sample.mp4").string();
  ASSERT_TRUE(MakeVideo(video, 320, 240, 2));
  const std::string text = (work / "notes.txt").string();
  WriteFile(text, "not a video\n");
  WriteFile(work / "a-file", "");
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // on stdout or stderr
  } cases[] = {
      {"missing video",
       {(work / "missing.mp4").string(), (work / "o1").string(), "1"},
       "no such video: "},
      {"folder that cannot be made",
       {video, (work / "a-file" / "sub").string(), "1"},
       "cannot make the folder "},
      {"text file",
       {text, (work / "o2").string(), "1"},
       "exit 4 (the input cannot be opened or decoded)\n  because the input is damaged, or no "
       "format FFmpeg knows"},
      {"a point that is no number",
       {video, (work / "o3").string(), "1", "nan"},
       "no still 1 (nan s): not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {QUORVANE_EXAMPLES "/snap.lua"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = Snap(args, Side::kReal);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(run.code, 0) << Describe(run);
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << Describe(run);
    EXPECT_EQ(run.err.find("traceback"), std::string::npos) << Describe(run);
    EXPECT_LT(took, std::chrono::seconds(15)) << "waited for the time-out, not the result file";
  }
  // Nested folders are made with their parents.
  const RunResult nested = Snap(
      {QUORVANE_EXAMPLES "/snap.lua", video, (work / "new" / "nested").string(), "1"}, Side::kReal);
  EXPECT_EQ(nested.code, 0) << Describe(nested);
  EXPECT_TRUE(fs::exists(work / "new" / "nested" / "sample_0.jpg"));
}
#endif

// The video: the fixture's under Wine; made here on Linux (MakeVideo).
#if defined(QUORVANE_SNAPSHOT) && ((defined(_WIN32) && defined(QUORVANE_TEST_VIDEOS)) || \
                                   (!defined(_WIN32) && defined(QUORVANE_SNAPTRACE)))
// The stills in a folder (not the hidden files a snapshot process keeps while at work).
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name[0] != '.' && e.path().extension() == ".jpg") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Two hosts of one user on one ring, the real snapshot process: a keeper's requests
// interleave with those of two hosts that call Stop, one at once after its requests, one a
// little later. Every request the keeper started gets its still from its own processes, and
// nothing of a stopped host's is carried out after its Stop; a host that just ends loses none. (The
// bar's rounds:
// --gtest_filter=HostTest.TwoHostsEachCarryOutTheirOwnRequests --gtest_repeat=N)
TEST_F(HostTest, TwoHostsEachCarryOutTheirOwnRequests) {
  const fs::path work = Fresh("two_hosts_work");
#if defined(_WIN32)
  const std::string video = Native(QUORVANE_TEST_VIDEOS "/h264.mp4");
  const std::string gap = "300", later = "400";
#else
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const std::string video = (work / "video.mp4").string();
  ASSERT_TRUE(MakeVideo(video, 160, 120, 2));
  const std::string gap = "150", later = "150";
#endif
  const std::string script = Native(QUORVANE_TEST_SCRIPTS "/two_hosts.lua");
  const fs::path keeperOut = Fresh("two_hosts_keeper"), stopOut = Fresh("two_hosts_stop"),
                 laterOut = Fresh("two_hosts_later");
  const fs::path ready = work / "ready", go = work / "go";
  testing_support::TestProcess keeper;
  ASSERT_TRUE(keeper.StartToFiles(
      Snaphost(Side::kReal).string(),
      {script, "keeper", video, keeperOut.string(), "keep", "6", gap, ready.string(), go.string()},
      (work / "keeper.out").string(), (work / "keeper.err").string()));
  const long long deadline = testing_support::NowMs() + kRunTimeoutMs;
  while (!fs::exists(ready) && testing_support::NowMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready)) << FileBytes(work / "keeper.err");

  // Six requests and Stop at once, while the keeper holds the ring.
  const RunResult stopped =
      Snap({script, "stopper", video, stopOut.string(), "stop", "6", "0", "0"}, Side::kReal);
  ASSERT_EQ(stopped.code, 0) << Describe(stopped);
  const std::vector<std::string> afterStop = Names(stopOut);
  // The keeper's other requests, beside a host that stops a little after its own.
  WriteFile(go, "");
  const RunResult stoppedLater =
      Snap({script, "stopper", video, laterOut.string(), "later", "3", "0", later}, Side::kReal);
  ASSERT_EQ(stoppedLater.code, 0) << Describe(stoppedLater);
  const std::vector<std::string> afterLaterStop = Names(laterOut);

  // The ring stays held past the keeper's end, as by another host of the session: a Windows
  // mapping ends with its last handle, so a host that ends before its processes have opened it
  // loses their blocks with it whatever they carry (a named object's lifetime, not the tags').
  snapshot::RingClient holder(os::Env::Default());
  ASSERT_TRUE(holder.Open());
  const int code = keeper.Wait(kRunTimeoutMs);
  const std::string said = FileBytes(work / "keeper.out");
  EXPECT_EQ(code, 0) << said << FileBytes(work / "keeper.err");
  // A request the machine's load kept refusing (104) loses nothing; the rest started.
  int started = 0, busy = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "started %d lost 0 other 0 busy %d", &started, &busy), 2)
      << said;
  EXPECT_EQ(started + busy, 6) << said;
  const std::vector<std::string> kept = Names(keeperOut);
  EXPECT_EQ(static_cast<int>(kept.size()), started) << "the keeper's stills, and only those";
  for (const std::string& name : kept) EXPECT_EQ(name.rfind("keep", 0), 0u) << name;
  EXPECT_EQ(Names(stopOut), afterStop) << "carried out after its host's Stop";
  EXPECT_EQ(Names(laterOut), afterLaterStop) << "carried out after its host's Stop";

  // A host that ends right after its requests, without Stop, while the ring is held: its
  // processes live on and carry them out, though they may read their blocks only after it has
  // gone (on Linux they then have another parent).
  const fs::path leftOut = Fresh("two_hosts_left");
  const RunResult left =
      Snap({script, "leaver", video, leftOut.string(), "left", "3", "0"}, Side::kReal);
  ASSERT_EQ(left.code, 0) << Describe(left);
  int leftStarted = 0;
  ASSERT_EQ(std::sscanf(left.out.c_str(), "started %d", &leftStarted), 1) << Describe(left);
  const long long until = testing_support::NowMs() + kRunTimeoutMs;
  while (static_cast<int>(Names(leftOut).size()) < leftStarted && testing_support::NowMs() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(static_cast<int>(Names(leftOut).size()), leftStarted) << "lost with their host";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (StartedAsSnapshot()) return RecordBlock();
  testing::InitGoogleTest(&argc, argv);
  if (!testing_support::ReadFlag(argc, argv, "--layout=", &g_layout)) return 2;
  if (!g_layout.empty()) g_layout = Native(g_layout.c_str());
  return RUN_ALL_TESTS();
}
