// Processes: posix_spawn for creation, a pidfd for every other operation.
//
// How the Windows contract is met:
// - Creation: no arguments (argv = {path}), the host's environment and directory, standard
//   streams on /dev/null, every other descriptor closed in the child (closefrom in the spawn
//   itself, so descriptors another thread opens without O_CLOEXEC do not leak either), signal
//   mask emptied and dispositions reset, since a Windows child inherits neither.
// - Waiting polls the pidfd. Exit codes come from waitid(P_PIDFD), which reaps only our own
//   child: wait(-1) is never called, so the host's other children are never taken.
// - Exit code: the status of a normal exit; for a process killed by our TerminateProcess, the
//   code given to it; for death by any other signal, 128 + the signal, as shells report it
//   (0xC0000000 | signal would make SIGFPE read as 0xC0000008, STATUS_INVALID_HANDLE).
//   A Linux exit status has 8 bits, so no real process ends with 259 or 0xC0000008 here.
// - A host that sets SIGCHLD to SIG_IGN has the kernel reap for us: waitid then answers
//   ECHILD, which means ended, with the status lost; the code reads as 0, or as the
//   TerminateProcess code if we killed it.
// - Zombies: the child is reaped as soon as any call sees it ended. CloseProcess reaps without
//   waiting (the task manager closes under its table lock): a process that was terminated but is
//   not dead yet, or one whose handle is closed while it runs (left running, as on Windows),
//   goes on a list swept by every later process call, so it is reaped at the first call after it
//   ends; ReapClosedProcesses, called with no lock held, waits a bounded time for the terminated
//   ones. Until then the zombie and its descriptor live on.
// Needs Linux 5.4 (pidfd_open, P_PIDFD, pidfd_send_signal).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "os/posix/handle_table.h"
#include "os/posix/win_error.h"
#include "os/system_env.h"

extern char** environ;

namespace os {
namespace {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Thread safety: fields after mu are guarded by it; pid and pidfd are fixed after creation.
struct ProcessObject {
  ~ProcessObject() {
    if (pidfd >= 0) ::close(pidfd);
  }
  pid_t pid = 0;
  int pidfd = -1;
  std::mutex mu;
  bool ended = false;
  std::uint32_t exitCode = 0;
  bool killed = false;  // our SIGKILL was delivered
  std::uint32_t killCode = 0;
};

using ProcessPtr = std::shared_ptr<ProcessObject>;

HandleTable<ProcessObject>& Processes() {
  static auto* table = new HandleTable<ProcessObject>;  // outlives exit-time callers
  return *table;
}

enum class ReapState { kRunning, kEnded, kFailed };

std::uint32_t CodeOfStatus(const siginfo_t& info, const ProcessObject& p) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  if (info.si_status == SIGKILL && p.killed) return p.killCode;
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

// REQUIRES: p.mu held.
ReapState Reap(ProcessObject& p) {
  if (p.ended) return ReapState::kEnded;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p.pidfd), &info,
                  WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    if (info.si_pid == 0) return ReapState::kRunning;
    p.exitCode = CodeOfStatus(info, p);
  } else if (errno == ECHILD) {
    p.exitCode = p.killed ? p.killCode : 0;  // reaped by the kernel or by the host
  } else {
    return ReapState::kFailed;
  }
  p.ended = true;
  return ReapState::kEnded;
}

ReapState ReapLocked(ProcessObject& p) {
  std::lock_guard<std::mutex> hold(p.mu);
  return Reap(p);
}

std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// 1 readable (ended), 0 time-out, -1 failure. timeoutMs kInfinite waits without limit.
int PollPidfd(int pidfd, std::uint32_t timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (timeoutMs != kInfinite) {
      const std::int64_t left = deadline - NowMs();
      wait = left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
    }
    pollfd fd{pidfd, POLLIN, 0};
    const int rc = ::poll(&fd, 1, wait);
    if (rc > 0) return (fd.revents & POLLNVAL) ? -1 : 1;
    if (rc == 0) {
      if (timeoutMs != kInfinite && NowMs() >= deadline) return 0;
      continue;  // a chunk of a very long wait ran out
    }
    if (errno != EINTR) return -1;
  }
}

// Processes whose handles were closed while they still ran.
std::mutex& OrphansMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<ProcessPtr>& Orphans() {
  static auto* list = new std::vector<ProcessPtr>;
  return *list;
}

void SweepOrphans() {
  std::lock_guard<std::mutex> hold(OrphansMutex());
  auto& list = Orphans();
  for (auto it = list.begin(); it != list.end();) {
    if (ReapLocked(**it) == ReapState::kRunning) {
      ++it;
    } else {
      it = list.erase(it);  // the last reference: closes the pidfd
    }
  }
}

// Builds the child's side of the spawn. Prepare gives 0, or the errno value of the step that
// failed.
struct SpawnSetup {
  SpawnSetup() {
    okActions = ::posix_spawn_file_actions_init(&actions) == 0;
    okAttr = ::posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (okActions) ::posix_spawn_file_actions_destroy(&actions);
    if (okAttr) ::posix_spawnattr_destroy(&attr);
  }
  int Prepare() {
    if (!okActions || !okAttr) return ENOMEM;
    int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool okActions = false;
  bool okAttr = false;
};

}  // namespace

Handle SystemEnv::CreateProcess(const char* path, std::uint32_t* processId, const Handle* /*keep*/,
                                int /*keepCount*/) {
  SweepOrphans();
  if (!path) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  SpawnSetup setup;
  int rc = setup.Prepare();
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(path), nullptr};
  if (rc == 0) rc = ::posix_spawn(&pid, path, &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) {
    SetLastError(WinErrorFromErrno(rc));
    return nullptr;
  }

  auto process = std::make_shared<ProcessObject>();
  process->pid = pid;
  process->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process->pidfd < 0) {
    const int error = errno;
    if (error != ESRCH) {
      // No handle to give: do not leave an unsupervised child behind. The pid is still ours
      // (an unreaped child keeps it), so signalling and reaping it by pid is safe.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      SetLastError(WinErrorFromErrno(error));
      return nullptr;
    }
    process->ended = true;  // already ended and reaped by a SIGCHLD-ignoring host
  }
  if (processId) *processId = static_cast<std::uint32_t>(pid);
  return Processes().Insert(std::move(process));
}

std::uint32_t SystemEnv::WaitProcess(Handle process, std::uint32_t timeoutMs) {
  SweepOrphans();  // the monitor pass waits on every task
  ProcessPtr p = Processes().Find(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  {
    std::lock_guard<std::mutex> hold(p->mu);
    const ReapState state = Reap(*p);
    if (state == ReapState::kEnded) return kWaitObject0;
    if (state == ReapState::kFailed) return kWaitFailed;
  }
  // The pidfd stays open while p is held, so polling it outside the lock is safe.
  const int rc = PollPidfd(p->pidfd, timeoutMs);
  if (rc == 0) return kWaitTimeout;
  if (rc < 0) return kWaitFailed;
  ReapLocked(*p);
  return kWaitObject0;
}

bool SystemEnv::GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  ProcessPtr p = Processes().Find(process);
  if (!p || !exitCode) {
    SetLastError(p ? kErrorInvalidParameter : kErrorInvalidHandle);
    return false;
  }
  std::lock_guard<std::mutex> hold(p->mu);
  switch (Reap(*p)) {
    case ReapState::kRunning:
      *exitCode = kStillActive;
      return true;
    case ReapState::kEnded:
      *exitCode = p->exitCode;
      return true;
    case ReapState::kFailed:
      break;
  }
  SetLastError(kErrorInvalidHandle);
  return false;
}

std::uint32_t SystemEnv::GetProcessId(Handle process) {
  ProcessPtr p = Processes().Find(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  return static_cast<std::uint32_t>(p->pid);
}

void SystemEnv::TerminateProcess(Handle process, std::uint32_t exitCode) {
  ProcessPtr p = Processes().Find(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return;
  }
  std::lock_guard<std::mutex> hold(p->mu);
  if (Reap(*p) != ReapState::kRunning || p->killed) return;  // the first code stands
  if (::syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) == 0) {
    p->killed = true;
    p->killCode = exitCode;
  }
}

// Never waits: the caller may hold its table lock. A killed process that has not died yet
// joins the orphans, reaped by the next process call after the kill lands.
void SystemEnv::CloseProcess(Handle process) {
  ProcessPtr p = Processes().Remove(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
  } else if (ReapLocked(*p) != ReapState::kEnded) {
    std::lock_guard<std::mutex> holdList(OrphansMutex());
    Orphans().push_back(std::move(p));
  }
  SweepOrphans();
}

void SystemEnv::ReapClosedProcesses(std::uint32_t timeoutMs) {
  std::vector<ProcessPtr> killed;
  {
    std::lock_guard<std::mutex> hold(OrphansMutex());
    for (const ProcessPtr& p : Orphans()) {
      std::lock_guard<std::mutex> holdProcess(p->mu);
      if (p->killed) killed.push_back(p);
    }
  }
  // SIGKILL lands within microseconds unless the process sleeps uninterruptibly.
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (const ProcessPtr& p : killed) {
    const std::int64_t left = deadline - NowMs();
    PollPidfd(p->pidfd, left > 0 ? static_cast<std::uint32_t>(left) : 0);
  }
  SweepOrphans();
}

}  // namespace os
