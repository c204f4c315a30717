// A child process with pipes to its stdin, stdout and stderr, for the end-to-end tests.
// Every wait is bounded.
// Thread safety: one thread per object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::vector<std::string>& argv);
  pid_t pid() const { return pid_; }

  bool Write(const std::string& text);
  void CloseStdin();
  // Reads stdout until a whole line containing needle arrives; true if it did within timeoutMs.
  // Every line read is kept in out().
  bool WaitForLine(const std::string& needle, int timeoutMs);
  // Reads what arrives on stdout and stderr for up to timeoutMs or until both close.
  void Collect(int timeoutMs);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  void Signal(int signal);
  // Exit status as waitpid reports it, or -1 after timeoutMs (the child is then killed).
  int Wait(int timeoutMs);

 private:
  // One round of reading; false when nothing more can come.
  bool Pump(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t scanned_ = 0;  // lines of out_ before this were matched against already
};

// Milliseconds on the monotonic clock.
long long NowMs();

}  // namespace testing_support
