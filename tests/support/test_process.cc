/*
 * Runs child processes and bounds how long a test waits for them, with one implementation for
 * Windows and one for POSIX. A successful start stores the process handle or pid that Wait,
 * Terminate and Kill then use; once it is cleared, they have nothing left to act on. On POSIX a
 * child may also run on pipes, whose output Pump gathers into out_ and err_ while Wait,
 * WaitForLine or Collect is running.
 */
#include "support/test_process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cerrno>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace testing_support {

int ProcessId() {
#if defined(_WIN32)
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

#if defined(_WIN32)

long long NowMs() { return static_cast<long long>(GetTickCount64()); }

std::string SelfPath() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

std::string SelfDir() {
  const std::string self = SelfPath();
  return self.substr(0, self.find_last_of("\\/"));
}

TestProcess::~TestProcess() { Kill(); }

namespace {

// A file the child writes its output to: created or emptied, its handle inheritable.
HANDLE OpenForChild(const std::string& file) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool TestProcess::Launch(const std::string& program, const std::vector<std::string>& args,
                         void* out, void* err) {
  // Quotes keep an argument with spaces whole: program t.exe with the argument a b becomes "t.exe"
  // "a b".
  std::string line = "\"" + program + "\"";
  for (const auto& a : args) line += " \"" + a + "\"";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  const bool redirect = out != nullptr;
  if (redirect) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
  }
  PROCESS_INFORMATION pi = {};
  // Handles are inherited only for a redirected child, whose out and err must be valid in it too.
  if (!CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, redirect ? TRUE : FALSE, 0,
                      nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  return true;
}

bool TestProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  return Launch(program, args, nullptr, nullptr);
}

bool TestProcess::StartToFiles(const std::string& program, const std::vector<std::string>& args,
                               const std::string& outFile, const std::string& errFile) {
  HANDLE out = OpenForChild(outFile);
  HANDLE err = OpenForChild(errFile);
  const bool started =
      out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE && Launch(program, args, out, err);
  // A started child holds its own copies, and when one open failed the other file still has to be
  // closed here.
  for (HANDLE h : {out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return started;
}

int TestProcess::Terminate(int timeoutMs) {
  // Exit code 0 makes a process ended this way look like a normal exit to Wait.
  if (process_) TerminateProcess(process_, 0);
  return Wait(timeoutMs);
}

int TestProcess::Wait(int timeoutMs) {
  if (!process_) return -1;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    Kill();
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  process_ = nullptr;
  return static_cast<int>(code);
}

void TestProcess::Kill() {
  if (!process_) return;
  TerminateProcess(process_, 1);
  // TerminateProcess only starts the ending, so wait for it, though for at most 5 seconds.
  WaitForSingleObject(process_, 5000);
  CloseHandle(process_);
  process_ = nullptr;
}

#else

std::string SelfPath() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminator, so its count sets the length.
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string SelfDir() {
  const std::string self = SelfPath();
  return self.substr(0, self.find_last_of('/'));
}

TestProcess::~TestProcess() {
  Kill();
  ClosePipes();
}

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // 3 s and 250000000 ns give 3250 ms.
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

namespace {

// The pointers reach into program and args, which must therefore outlive the result. The null ends
// the list, as posix_spawn expects.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

// The child's standard input, output and error are ours where streams holds -1, and
// otherwise the descriptor given. It starts with SIGPIPE at its default, as from a shell,
// whatever the tests ignore.
bool TestProcess::Spawn(const std::string& program, const std::vector<std::string>& args,
                        const int (&streams)[3]) {
  std::vector<char*> argv = Argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps 0 to 2 while originals opened with
  // O_CLOEXEC vanish when it starts.
  for (int fd = 0; fd < 3; ++fd)
    if (streams[fd] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

bool TestProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  return Spawn(program, args, {-1, -1, -1});
}

bool TestProcess::StartToFiles(const std::string& program, const std::vector<std::string>& args,
                               const std::string& outFile, const std::string& errFile) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int out = open(outFile.c_str(), flags, 0644);
  const int err = open(errFile.c_str(), flags, 0644);
  const bool started = out >= 0 && err >= 0 && Spawn(program, args, {-1, out, err});
  for (int fd : {out, err})
    if (fd >= 0) close(fd);
  return started;
}

int TestProcess::Terminate(int timeoutMs) {
  // A child that does not handle SIGTERM makes Wait return 128 + 15 = 143.
  Signal(SIGTERM);
  return Wait(timeoutMs);
}

bool TestProcess::StartPiped(const std::string& program, const std::vector<std::string>& args) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const bool piped =
      pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
  const bool started = piped && Spawn(program, args, {in[0], out[1], err[1]});
  // The child's ends must close here too: while this process held out[1] or err[1], reading the
  // other end would never reach end of file.
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) close(fd);
  if (!started) {
    for (int fd : {in[1], out[0], err[0]})
      if (fd >= 0) close(fd);
    return false;
  }
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  return true;
}

int TestProcess::Wait(int timeoutMs) {
  if (pid_ < 0) return -1;
  const long long end = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    // Asked before the deadline is looked at, so a child that has already ended is reported even
    // with a timeoutMs of 0.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Cleared at once: the pid is free for reuse after reaping, and a later Kill must not hit
      // another process.
      pid_ = -1;
      // Picks up what is still in the pipes. The 200 ms limit matters when a grandchild keeps them
      // open after the child's end.
      Collect(200);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL gives 128 + 9 = 137.
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (NowMs() >= end) {
      Kill();
      return -1;
    }
    // A piped child may be blocked on a full pipe: read while waiting.
    if (outFd_ >= 0 || errFd_ >= 0) {
      Pump(5);
    } else {
      timespec pause{0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

void TestProcess::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void TestProcess::ClosePipes() {
  for (int* fd : {&in_, &outFd_, &errFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool TestProcess::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // in_ is -1 after CloseStdin, so the write fails and the result is false.
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void TestProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool TestProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  // poll skips negative descriptors, so a closed stream does no harm. A timeout still returns
  // true, since more may come.
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  char buf[65536];
  int* fdsOwned[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up counts as well as data: read then returns what is left, and 0 once the pipe is
    // empty, which closes the stream.
    if (!fds[i].revents) continue;
    const ssize_t n = read(*fdsOwned[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fdsOwned[i]);
      *fdsOwned[i] = -1;
    }
  }
  return true;
}

bool TestProcess::WaitForLine(const std::string& needle, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  for (;;) {
    // With out_ holding a, ready and an unfinished x on three lines, a search for ready moves
    // scanned_ to 2, then to 8, and returns. The x waits for its line end.
    for (std::size_t nl; (nl = out_.find('\n', scanned_)) != std::string::npos;) {
      const std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(needle) != std::string::npos) return true;
    }
    const long long left = end - NowMs();
    // Tested after the scan, so lines already read can match even when no time is left.
    if (left <= 0 || outFd_ < 0) return false;
    Pump(static_cast<int>(left > 100 ? 100 : left));
  }
}

void TestProcess::Collect(int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  while (NowMs() < end && (outFd_ >= 0 || errFd_ >= 0)) Pump(50);
}

void TestProcess::Signal(int signal) {
  // kill with 0 or a negative pid would reach more than the one child, such as a whole process
  // group.
  if (pid_ > 0) kill(pid_, signal);
}

#endif

int RunProcess(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
  TestProcess p;
  // -1 stands for a failed start as well as for a timeout, so callers cannot tell them apart.
  if (!p.Start(program, args)) return -1;
  return p.Wait(timeoutMs);
}

int RunProcessToFiles(const std::string& program, const std::vector<std::string>& args,
                      const std::string& outFile, const std::string& errFile, int timeoutMs) {
  TestProcess p;
  if (!p.StartToFiles(program, args, outFile, errFile)) return -1;
  return p.Wait(timeoutMs);
}

}  // namespace testing_support
