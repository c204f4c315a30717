// Runs a program to its end with its standard output and error going to files, bounded in
// time. Tests only; talks to the system directly.
//
// Thread safety: one call per thread at a time.
#pragma once

#include <string>
#include <vector>

namespace host_test {

// The exit code; -1 when it could not start, -2 when it ran past timeoutMs (it is killed).
int RunCapture(const std::string& program, const std::vector<std::string>& args,
               const std::string& outFile, const std::string& errFile, int timeoutMs);

// Starts program in the background with its output going to outFile; false on failure.
// Stop sends it a termination request and waits up to timeoutMs; its exit code or -2.
class Background {
 public:
  ~Background();
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& outFile, const std::string& errFile);
  int Stop(int timeoutMs);
  // Waits for its end: the exit code, or -2 when it ran past timeoutMs (it is killed).
  int Wait(int timeoutMs);

 private:
  long long id_ = -1;
};

}  // namespace host_test
