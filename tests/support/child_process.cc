/*
 * Runs a child program with its standard streams on pipes and gathers its output in strings. Start
 * forks the child; Pump does all the reading, and WaitForLine, Collect and Wait call it in loops
 * bounded by the monotonic clock. Wait reads between its non-blocking checks, so a child that
 * fills a pipe is not stuck. Once Wait has reaped the child, pid_ is -1, which keeps Signal and
 * the destructor off a process id that may since belong to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outFd_, errFd_})
    if (fd >= 0) close(fd);
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(args[0], args.data());
    // Reached only when execv fails; the parent then sees exit status 127.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or reading would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  return true;
}

bool ChildProcess::Write(const std::string& text) {
  std::size_t done = 0;
  signal(SIGPIPE, SIG_IGN);
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool ChildProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  // A timeout or an interrupted poll returns true, meaning only that more may come.
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  char buf[65536];
  int* fdsOwned[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (!fds[i].revents) continue;
    const ssize_t n = read(*fdsOwned[i], buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // poll ignores negative descriptors, so a closed stream drops out of later rounds.
      close(*fdsOwned[i]);
      *fdsOwned[i] = -1;
    }
  }
  return true;
}

bool ChildProcess::WaitForLine(const std::string& needle, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  for (;;) {
    // scanned_ persists between calls, so a line is tested once and the next call starts after the
    // matched one. A last line without a newline is not tested.
    for (std::size_t nl; (nl = out_.find('\n', scanned_)) != std::string::npos;) {
      const std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(needle) != std::string::npos) return true;
    }
    const long long left = end - NowMs();
    if (left <= 0 || outFd_ < 0) return false;
    Pump(static_cast<int>(left > 100 ? 100 : left));
  }
}

void ChildProcess::Collect(int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  while (NowMs() < end && (outFd_ >= 0 || errFd_ >= 0)) Pump(50);
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const long long end = NowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      // Picks up output still in the pipes, bounded because a grandchild may hold them open.
      Collect(200);
      return status;
    }
    if (NowMs() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    Pump(20);
  }
}

}  // namespace testing_support
