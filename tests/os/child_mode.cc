#include "child_mode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/env.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ostest {
namespace {

[[noreturn]] void Exit(std::uint32_t code) {
#if defined(_WIN32)
  ::ExitProcess(code);
#else
  ::_exit(static_cast<int>(code & 0xFF));  // skips exit-time sanitizer reports
#endif
}

void SleepMs(unsigned ms) {
#if defined(_WIN32)
  ::Sleep(ms);
#else
  ::usleep(static_cast<useconds_t>(ms) * 1000);
#endif
}

#if defined(_WIN32)
LONG WINAPI EndWithException(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }
#endif

[[noreturn]] void Crash() {
#if defined(_WIN32)
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(EndWithException);  // no debugger: the code is the exit code
  *static_cast<volatile int*>(nullptr) = 1;
#else
  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGSEGV, &dfl, nullptr);
  ::raise(SIGSEGV);
#endif
  Exit(1);
}

#if !defined(_WIN32)
std::uint32_t CountExtraDescriptors() {
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) return 200;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat s {};
    if (::fstat(fd, &s) != 0 || !S_ISCHR(s.st_mode) || s.st_rdev != null.st_rdev) return 200;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 201;
  std::uint32_t extra = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) ++extra;
  }
  ::closedir(dir);
  return extra > 199 ? 199 : extra;
}

std::uint32_t SignalStateIsClean() {
  sigset_t blocked;
  sigemptyset(&blocked);
  if (::sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) return 1;
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (sigismember(&blocked, sig)) return 1;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return 1;
  }
  return 0;
}
#endif

[[noreturn]] void Run(const std::string& mode, int argc) {
  if (mode.rfind("exit:", 0) == 0)
    Exit(static_cast<std::uint32_t>(std::strtoul(mode.c_str() + 5, nullptr, 0)));
  if (mode == "hang") {
    SleepMs(60000);
    Exit(0);
  }
  if (mode.rfind("sleep:", 0) == 0) {
    SleepMs(static_cast<unsigned>(std::strtoul(mode.c_str() + 6, nullptr, 0)));
    Exit(0);
  }
  if (mode == "crash") Crash();
  if (mode == "status-invalid-handle") Exit(0xC0000008u);
  if (mode == "args") Exit(argc == 1 ? 0 : 1);
  if (mode.rfind("parent:", 0) == 0) {
    const auto parent = static_cast<std::uint32_t>(std::strtoul(mode.c_str() + 7, nullptr, 0));
    Exit(os::Env::Default()->ParentProcessId() == parent ? 0 : 1);
  }
  if (mode == "self") Exit(os::Env::Default()->CurrentProcessId());
#if !defined(_WIN32)
  if (mode == "fds") Exit(CountExtraDescriptors());
  if (mode == "signals") Exit(SignalStateIsClean());
#endif
  Exit(99);  // unknown mode
}

}  // namespace

void RunChildModeIfAny(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--child=", 8) == 0) Run(argv[i] + 8, 1);
  }
  const char* mode = std::getenv(kChildModeVariable);
  if (mode && *mode) Run(mode, argc);
}

}  // namespace ostest
