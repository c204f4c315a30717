#include "run_capture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace host_test {

#if defined(_WIN32)
namespace {

std::wstring Wide(const std::string& s) {
  std::wstring out(s.size() + 1, L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &out[0], static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

std::wstring Quote(const std::string& arg) {
  std::wstring w = Wide(arg), out = L"\"";
  for (wchar_t c : w) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

HANDLE OpenForChild(const std::string& file) {
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  return CreateFileW(Wide(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE Launch(const std::string& program, const std::vector<std::string>& args,
              const std::string& outFile, const std::string& errFile) {
  std::wstring line = Quote(program);
  for (const std::string& a : args) line += L" " + Quote(a);
  HANDLE out = OpenForChild(outFile), err = OpenForChild(errFile);
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  const BOOL ok = CreateProcessW(Wide(program).c_str(), &line[0], nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &si, &pi);
  CloseHandle(out);
  CloseHandle(err);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

int Finish(HANDLE process, int timeoutMs) {
  if (WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    return -2;
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

}  // namespace

int RunCapture(const std::string& program, const std::vector<std::string>& args,
               const std::string& outFile, const std::string& errFile, int timeoutMs) {
  HANDLE process = Launch(program, args, outFile, errFile);
  return process ? Finish(process, timeoutMs) : -1;
}

Background::~Background() {
  if (id_ != -1) Stop(1000);
}

bool Background::Start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& outFile, const std::string& errFile) {
  HANDLE process = Launch(program, args, outFile, errFile);
  id_ = process ? reinterpret_cast<long long>(process) : -1;
  return process != nullptr;
}

int Background::Stop(int timeoutMs) {
  if (id_ == -1) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(id_);
  id_ = -1;
  TerminateProcess(process, 0);
  return Finish(process, timeoutMs);
}

int Background::Wait(int timeoutMs) {
  if (id_ == -1) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(id_);
  id_ = -1;
  return Finish(process, timeoutMs);
}

#else
namespace {

pid_t Launch(const std::string& program, const std::vector<std::string>& args,
             const std::string& outFile, const std::string& errFile) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Polls for the end of pid for at most timeoutMs; the exit code, or -2 after killing it.
int Finish(pid_t pid, int timeoutMs) {
  for (int waited = 0;; waited += 5) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (r < 0) return -1;
    if (waited >= timeoutMs) break;
    timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

}  // namespace

int RunCapture(const std::string& program, const std::vector<std::string>& args,
               const std::string& outFile, const std::string& errFile, int timeoutMs) {
  const pid_t pid = Launch(program, args, outFile, errFile);
  return pid > 0 ? Finish(pid, timeoutMs) : -1;
}

Background::~Background() {
  if (id_ != -1) Stop(1000);
}

bool Background::Start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& outFile, const std::string& errFile) {
  id_ = Launch(program, args, outFile, errFile);
  return id_ > 0;
}

int Background::Stop(int timeoutMs) {
  if (id_ <= 0) return -1;
  const pid_t pid = static_cast<pid_t>(id_);
  id_ = -1;
  kill(pid, SIGTERM);
  return Finish(pid, timeoutMs);
}

int Background::Wait(int timeoutMs) {
  if (id_ <= 0) return -1;
  const pid_t pid = static_cast<pid_t>(id_);
  id_ = -1;
  return Finish(pid, timeoutMs);
}
#endif

}  // namespace host_test
