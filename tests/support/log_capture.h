// Test double that records every line the logger emits, decoded from its trace records.
//
// Thread safety: lines() and TraceEvent may be called from any thread (one lock).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "os/env.h"
#include "trace/EtwLogger.h"

namespace testing_support {

struct CapturedLine {
  std::uint8_t level;
  std::u16string text;
};

class LogCaptureEnv : public os::EnvWrapper {
 public:
  explicit LogCaptureEnv(os::Env* target) : os::EnvWrapper(target) {}

  os::TraceHandle GetTraceLoggerHandle(void*) override { return 1; }
  std::uint8_t GetTraceEnableLevel(os::TraceHandle) override { return 5; }
  std::uint32_t TraceEvent(os::TraceHandle, const void* record) override;
  void ConsolePrint(const char*) override {}

  std::vector<std::u16string> lines();  // the texts alone
  std::vector<CapturedLine> linesWithLevels();
  void ClearLines();

 private:
  std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

// Turns the logger on at every level, as a trace controller would.
void EnableLogger(trace::EtwLogger* logger);

// The line the logger makes of one call: "[file - function - line] message".
std::u16string LogLine(const char16_t* file, const char16_t* function, unsigned line,
                       const char16_t* message);

}  // namespace testing_support
