// Starts a program (usually this test binary again, with a helper switch) and waits for it
// with a bounded timeout: the tests' one process runner. Tests only; talks to the system
// directly.
//
// Thread safety: a TestProcess belongs to the thread that started it.
#pragma once

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace testing_support {

// Full path of the running test binary.
std::string SelfPath();
// Directory of the running test binary, without a trailing separator.
std::string SelfDir();
// This process's id, for names that must not collide with another run's.
int ProcessId();
// Milliseconds on a monotonic clock.
long long NowMs();

class TestProcess {
 public:
  TestProcess() = default;
  ~TestProcess();  // kills and reaps a process still running
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // Runs program with args (argv[1...]); standard output and error are inherited.
  bool Start(const std::string& program, const std::vector<std::string>& args);
  // Runs program with args, its standard output and error written to outFile and errFile
  // (created or emptied).
  bool StartToFiles(const std::string& program, const std::vector<std::string>& args,
                    const std::string& outFile, const std::string& errFile);
  // The exit code (128 + the signal for a POSIX process killed by one), or -1 if the process
  // did not end within timeoutMs (it is then killed). Output of a piped process that arrives
  // meanwhile is kept.
  int Wait(int timeoutMs);
  // Asks the process to end (SIGTERM; on Windows TerminateProcess with code 0), then waits as
  // Wait does.
  int Terminate(int timeoutMs);

#if !defined(_WIN32)
  // Runs program with args, its standard input, output and error on pipes to this process.
  bool StartPiped(const std::string& program, const std::vector<std::string>& args);
  pid_t pid() const { return pid_; }
  // False once the child has closed its input. REQUIRES: SIGPIPE ignored, as the test
  // binary's main sets it, or such a write ends the tests.
  bool Write(const std::string& text);
  void CloseStdin();
  // Reads stdout until a whole line containing needle arrives; true if it did within timeoutMs.
  // Lines are matched once: a later call looks only at lines that came after.
  bool WaitForLine(const std::string& needle, int timeoutMs);
  // Reads what arrives on stdout and stderr for up to timeoutMs or until both close.
  void Collect(int timeoutMs);
  // Everything read so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void Signal(int signal);
#endif

 private:
  void Kill();
#if defined(_WIN32)
  bool Launch(const std::string& program, const std::vector<std::string>& args, void* out,
              void* err);

  void* process_ = nullptr;
#else
  bool Spawn(const std::string& program, const std::vector<std::string>& args,
             const int (&streams)[3]);
  // One round of reading, for at most timeoutMs; false when nothing more can come.
  bool Pump(int timeoutMs);
  void ClosePipes();

  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t scanned_ = 0;  // lines of out_ before this were matched against already
#endif
};

// Runs program with args to its end: its exit code, or -1 if it ran past timeoutMs.
int RunProcess(const std::string& program, const std::vector<std::string>& args, int timeoutMs);
// The same, its standard output and error written to outFile and errFile.
int RunProcessToFiles(const std::string& program, const std::vector<std::string>& args,
                      const std::string& outFile, const std::string& errFile, int timeoutMs);

}  // namespace testing_support
