// Starts a program (usually this test binary again, with a helper switch) and waits for it
// with a bounded timeout. Tests only; talks to the system directly.
//
// Thread safety: a TestProcess belongs to the thread that started it.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Full path of the running test binary.
std::string SelfPath();
// Directory of the running test binary, without a trailing separator.
std::string SelfDir();
// This process's id, for names that must not collide with another run's.
int ProcessId();

class TestProcess {
 public:
  TestProcess() = default;
  ~TestProcess();  // kills and reaps a process still running
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // Runs program with args (argv[1...]); standard output and error are inherited.
  bool Start(const std::string& program, const std::vector<std::string>& args);
  // The exit code, or -1 if the process did not end within timeoutMs (it is then killed).
  int Wait(int timeoutMs);

 private:
  void Kill();
#if defined(_WIN32)
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// Runs program with args to its end: its exit code, or -1 if it ran past timeoutMs.
int RunProcess(const std::string& program, const std::vector<std::string>& args, int timeoutMs);

}  // namespace testing_support
