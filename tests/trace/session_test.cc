// Real provider processes against real snaptrace processes over the session transport.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "os/trace_session.h"
#include "session_support.h"
#include "trace/trace_record.h"

namespace tracetest {

namespace ts = os::trace_session;

std::string SnaptracePath() { return SNAPTRACE_PATH; }

bool StartProvider(TestProcess* child) {
  if (!child->StartPiped(SelfPath(), {"--child=provider"})) return false;
  return child->Write("state\n") && child->WaitForLine("state ", kTimeoutMs);
}

std::string ProviderState(TestProcess* provider) {
  if (!provider->Write("state\n") || !provider->WaitForLine("state ", kTimeoutMs)) return "";
  const std::string& out = provider->out();
  const std::size_t at = out.rfind("state ");
  return out.substr(at, out.find('\n', at) - at);
}

bool WaitForState(TestProcess* provider, const std::string& want) {
  const long long end = NowMs() + kTimeoutMs;
  while (NowMs() < end) {
    if (ProviderState(provider) == want) return true;
    usleep(20000);
  }
  return false;
}

std::string SocketOf(pid_t pid) {
  DIR* dir = opendir(ts::DirectoryPath().c_str());
  if (!dir) return "";
  std::string found;
  while (const dirent* e = readdir(dir)) {
    pid_t p;
    if (ts::ParseSocketName(e->d_name, trace::kControlGuid, &p) && p == pid)
      found = ts::DirectoryPath() + "/" + e->d_name;
  }
  closedir(dir);
  return found;
}

namespace {

// Only the lines of our own provider: other test processes may be providers too.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string TempFile(const char* tag) {
  return "/tmp/quorvane-session-test-" + std::to_string(getpid()) + "-" + tag;
}

class TraceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(ts::PrepareDirectory(&why)) << why;
  }
  std::string Tag() const { return "p" + std::to_string(provider_.pid()) + "x"; }
  TestProcess provider_;
};

TEST_F(TraceSession, EventsArriveDecodedAndTheSavedFileMatches) {
  ASSERT_TRUE(StartProvider(&provider_));
  const std::string save = TempFile("save");
  TestProcess snaptrace;
  ASSERT_TRUE(snaptrace.StartPiped(SnaptracePath(), {"--save", save}));
  ASSERT_TRUE(provider_.WaitForLine("Tracing enabled for Level 5", kTimeoutMs));
  const std::string tag = Tag();
  ASSERT_TRUE(provider_.Write("log 2 1 " + tag + "a\nlog 3 1 " + tag + "b\nlog 4 1 " + tag +
                              "c\nlong 3 3000 " + tag + "d\n"));
  ASSERT_TRUE(snaptrace.WaitForLine(tag + "d", kTimeoutMs)) << snaptrace.out();
  snaptrace.Signal(SIGTERM);
  EXPECT_EQ(snaptrace.Wait(kTimeoutMs), 0) << snaptrace.err();
  EXPECT_TRUE(WaitForState(&provider_, "state 0 5"));

  const std::vector<std::string> live = LinesWith(snaptrace.out(), tag);
  ASSERT_EQ(live.size(), 4u) << snaptrace.out();
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
  EXPECT_TRUE(std::regex_match(
      live[0],
      std::regex(stamp + R"(ERROR \[\.\\Quorvane - SessionTest::Child - 100\] \[Quorvane\] )" +
                 tag + "a 0")))
      << live[0];
  EXPECT_TRUE(std::regex_match(live[1], std::regex(stamp + "WARNING .* " + tag + "b 0")));
  EXPECT_TRUE(std::regex_match(live[2], std::regex(stamp + "INFORMATION .* " + tag + "c 0")));
  EXPECT_TRUE(std::regex_match(live[3], std::regex(stamp + "WARNING .* " + tag + "d z{3000}")));

  // The file holds the same records: decoding it prints the same lines.
  TestProcess decode;
  ASSERT_TRUE(decode.StartPiped(SnaptracePath(), {"decode", save}));
  EXPECT_EQ(decode.Wait(kTimeoutMs), 0) << decode.err();
  EXPECT_EQ(decode.out(), snaptrace.out());

  // Cut into the last record: every whole one is printed, then the offset of the cut one.
  std::ifstream in(save, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 8, last = 8;
  while (at + 2 <= bytes.size()) {
    last = at;
    at += static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
  }
  ASSERT_EQ(at, bytes.size());
  const std::string cut = TempFile("cut");
  std::ofstream(cut, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 5));
  TestProcess partial;
  ASSERT_TRUE(partial.StartPiped(SnaptracePath(), {"decode", cut}));
  EXPECT_EQ(partial.Wait(kTimeoutMs), 1);
  std::string expectedOut = decode.out();
  expectedOut.erase(expectedOut.rfind('\n', expectedOut.size() - 2) + 1);
  EXPECT_EQ(partial.out(), expectedOut);
  EXPECT_EQ(CountOf(partial.err(), "\n"), 1);
  EXPECT_NE(partial.err().find("byte offset " + std::to_string(last)), std::string::npos)
      << partial.err();
  unlink(save.c_str());
  unlink(cut.c_str());
}

TEST_F(TraceSession, LevelTwoPassesOnlyErrors) {
  ASSERT_TRUE(StartProvider(&provider_));
  TestProcess snaptrace;
  ASSERT_TRUE(snaptrace.StartPiped(SnaptracePath(), {"--level", "2"}));
  ASSERT_TRUE(provider_.WaitForLine("Tracing enabled for Level 2", kTimeoutMs));
  const std::string tag = Tag();
  ASSERT_TRUE(provider_.Write("log 3 1 " + tag + "warn\nlog 4 1 " + tag + "info\nlog 2 1 " + tag +
                              "error\n"));
  ASSERT_TRUE(snaptrace.WaitForLine(tag + "error", kTimeoutMs));
  snaptrace.Signal(SIGINT);
  EXPECT_EQ(snaptrace.Wait(kTimeoutMs), 0);
  EXPECT_EQ(LinesWith(snaptrace.out(), tag).size(), 1u) << snaptrace.out();
}

TEST_F(TraceSession, KilledControllerCountsAsGoneAndTheNextOneGetsEvents) {
  ASSERT_TRUE(StartProvider(&provider_));
  const std::string tag = Tag();
  TestProcess first;
  ASSERT_TRUE(first.StartPiped(SnaptracePath(), {}));
  ASSERT_TRUE(provider_.WaitForLine("Tracing enabled for Level 5", kTimeoutMs));
  ASSERT_TRUE(provider_.Write("log 2 1 " + tag + "before\n"));
  ASSERT_TRUE(first.WaitForLine(tag + "before", kTimeoutMs));
  // Mid-stream: the provider keeps logging while the controller dies.
  ASSERT_TRUE(provider_.Write("log 2 200 " + tag + "during\n"));
  first.Signal(SIGKILL);
  first.Wait(kTimeoutMs);
  ASSERT_TRUE(provider_.Write("log 2 50 " + tag + "after\n"));
  EXPECT_TRUE(WaitForState(&provider_, "state 0 5"));
  EXPECT_LE(CountOf(provider_.out(), "TraceEvent() event failed, 6"), 1) << provider_.out();
  EXPECT_EQ(CountOf(provider_.out(), "TraceEvent() event failed"),
            CountOf(provider_.out(), "TraceEvent() event failed, 6"));

  TestProcess second;
  ASSERT_TRUE(second.StartPiped(SnaptracePath(), {}));
  ASSERT_TRUE(provider_.WaitForLine("Tracing enabled for Level 5", kTimeoutMs));
  ASSERT_TRUE(provider_.Write("log 2 1 " + tag + "next\n"));
  ASSERT_TRUE(second.WaitForLine(tag + "next", kTimeoutMs));
  EXPECT_EQ(CountOf(second.out(), tag + "after"), 0);
  EXPECT_EQ(CountOf(second.out(), tag + "during"), 0);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(kTimeoutMs), 0);
  EXPECT_TRUE(WaitForState(&provider_, "state 0 5"));
}

TEST_F(TraceSession, ProviderStartedLaterIsEnabled) {
  TestProcess snaptrace;
  ASSERT_TRUE(snaptrace.StartPiped(SnaptracePath(), {"--level", "3"}));
  // Once a first provider is enabled the controller has made its first pass over the session
  // and watches it: the next provider comes later than both.
  TestProcess first;
  ASSERT_TRUE(first.StartPiped(SelfPath(), {"--child=provider"}));
  ASSERT_TRUE(first.WaitForLine("Tracing enabled for Level 3", kTimeoutMs));
  ASSERT_TRUE(provider_.StartPiped(SelfPath(), {"--child=provider"}));
  ASSERT_TRUE(provider_.WaitForLine("Tracing enabled for Level 3", kTimeoutMs));
  const std::string tag = Tag();
  ASSERT_TRUE(provider_.Write("log 3 1 " + tag + "late\n"));
  EXPECT_TRUE(snaptrace.WaitForLine(tag + "late", kTimeoutMs));
  ASSERT_TRUE(first.Write("quit\n"));
  EXPECT_EQ(first.Wait(kTimeoutMs), 0);
  snaptrace.Signal(SIGTERM);
  EXPECT_EQ(snaptrace.Wait(kTimeoutMs), 0);
}

TEST_F(TraceSession, ProviderRemovesItsSocketAtExit) {
  ASSERT_TRUE(StartProvider(&provider_));
  const std::string socket = SocketOf(provider_.pid());
  ASSERT_NE(socket, "");
  struct stat st {};
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const pid_t pid = provider_.pid();
  ASSERT_TRUE(provider_.Write("quit\n"));
  EXPECT_EQ(provider_.Wait(kTimeoutMs), 0);
  EXPECT_EQ(SocketOf(pid), "");
}

TEST_F(TraceSession, StaleSocketOfADeadProcessIsRemoved) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string path = ts::DirectoryPath() + "/" + ts::SocketName(trace::kControlGuid, dead, 0);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, nobody listens

  TestProcess snaptrace;
  ASSERT_TRUE(snaptrace.StartPiped(SnaptracePath(), {}));
  const long long end = NowMs() + kTimeoutMs;
  while (access(path.c_str(), F_OK) == 0 && NowMs() < end) usleep(20000);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  snaptrace.Signal(SIGTERM);
  EXPECT_EQ(snaptrace.Wait(kTimeoutMs), 0);
  unlink(path.c_str());
}

// Puts the directory's mode back however the test ends.
class DirectoryMode {
 public:
  explicit DirectoryMode(mode_t mode) { chmod(ts::DirectoryPath().c_str(), mode); }
  ~DirectoryMode() { chmod(ts::DirectoryPath().c_str(), 0700); }
};

// XDG_RUNTIME_DIR for this process and the children it starts, put back however a test ends.
class RuntimeDirEnv {
 public:
  explicit RuntimeDirEnv(const std::string& value) { setenv("XDG_RUNTIME_DIR", value.c_str(), 1); }
  ~RuntimeDirEnv() { unsetenv("XDG_RUNTIME_DIR"); }
};

// A fresh directory of our own, mode 0700, removed with all it holds. Its name is short, as
// a runtime directory's is: a socket path under it must fit in a socket address.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& tag) : path_("/tmp/qv" + std::to_string(getpid()) + tag) {
    mkdir(path_.c_str(), 0700);
    chmod(path_.c_str(), 0700);
  }
  ~PrivateDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(TraceSessionDirectory, ARuntimeDirectoryIsUsedOnlyWhenSound) {
  PrivateDir sound("xdg");
  PrivateDir loose("xdg-loose");
  chmod(loose.path().c_str(), 0755);
  const std::string link = TempFile("link");
  ASSERT_EQ(symlink(sound.path().c_str(), link.c_str()), 0);
  PrivateDir longName(std::string(20, 'x'));
  const std::string fallback = "/tmp/quorvane-trace-" + std::to_string(geteuid());
  struct Case {
    const char* name;
    std::string value;
    std::string directory;
  } cases[] = {
      {"sound", sound.path(), sound.path() + "/quorvane-trace"},
      {"mode 0755", loose.path(), fallback},
      {"a symlink", link, fallback},
      {"relative", "run/user", fallback},
      {"missing", sound.path() + "/none", fallback},
      {"a file", SelfPath(), fallback},
      {"too long for a socket path", longName.path(), fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeDirEnv env(c.value);
    EXPECT_EQ(ts::DirectoryPath(), c.directory);
  }
  EXPECT_EQ(ts::DirectoryPath(), fallback) << "unset";
  unlink(link.c_str());
}

// With a sound runtime directory, a squatted or loose /tmp name stops no one: the provider and
// snaptrace both meet in the runtime directory.
TEST(TraceSessionDirectory, RuntimeDirectoryOutlivesASquattedTmpName) {
  std::string why;
  ASSERT_TRUE(ts::PrepareDirectory(&why)) << why;
  DirectoryMode squatted(0755);
  PrivateDir runtime("xdg-live");
  RuntimeDirEnv env(runtime.path());
  TestProcess provider;
  ASSERT_TRUE(StartProvider(&provider));
  TestProcess snaptrace;
  ASSERT_TRUE(snaptrace.StartPiped(SnaptracePath(), {}));
  ASSERT_TRUE(provider.WaitForLine("Tracing enabled for Level 5", kTimeoutMs)) << snaptrace.err();
  const std::string tag = "p" + std::to_string(provider.pid()) + "xdg";
  ASSERT_TRUE(provider.Write("log 2 1 " + tag + "\n"));
  EXPECT_TRUE(snaptrace.WaitForLine(tag, kTimeoutMs));
  EXPECT_NE(SocketOf(provider.pid()).find(runtime.path() + "/quorvane-trace/"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat((runtime.path() + "/quorvane-trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  snaptrace.Signal(SIGTERM);
  EXPECT_EQ(snaptrace.Wait(kTimeoutMs), 0) << snaptrace.err();
}

TEST_F(TraceSession, AnotherUsersControllerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_TRUE(StartProvider(&provider_));
  const std::string socket = SocketOf(provider_.pid());
  ASSERT_NE(socket, "");
  int status;
  {
    // Open the way through the file system, so only the peer check stands in between.
    DirectoryMode open(0711);
    chmod(socket.c_str(), 0666);
    TestProcess foreign;
    ASSERT_TRUE(foreign.StartPiped(SelfPath(), {"--child=foreign", socket}));
    status = foreign.Wait(kTimeoutMs);
    chmod(socket.c_str(), 0600);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ProviderState(&provider_), "state 0 0");
  EXPECT_EQ(CountOf(provider_.out(), "Tracing enabled"), 0);
  // Our own user still gets through.
  TestProcess snaptrace;
  ASSERT_TRUE(snaptrace.StartPiped(SnaptracePath(), {}));
  EXPECT_TRUE(provider_.WaitForLine("Tracing enabled for Level 5", kTimeoutMs));
  snaptrace.Signal(SIGTERM);
  snaptrace.Wait(kTimeoutMs);
}

TEST_F(TraceSession, DirectoryOpenToOthersIsRefusedByBothSides) {
  DirectoryMode loose(0755);
  ASSERT_TRUE(StartProvider(&provider_));
  EXPECT_EQ(SocketOf(provider_.pid()), "");
  TestProcess snaptrace;
  ASSERT_TRUE(snaptrace.StartPiped(SnaptracePath(), {}));
  EXPECT_EQ(snaptrace.Wait(kTimeoutMs), 1);
  EXPECT_EQ(CountOf(snaptrace.err(), "\n"), 1) << snaptrace.err();
  EXPECT_NE(snaptrace.err().find("mode"), std::string::npos) << snaptrace.err();
}

}  // namespace
}  // namespace tracetest
