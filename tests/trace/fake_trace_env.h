// A trace-provider double: answers of the five trace calls are set by the test, records and
// console lines are captured. Everything else goes to the real environment.
// Thread safety: one test thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/env.h"

namespace tracetest {

class FakeTraceEnv : public os::EnvWrapper {
 public:
  FakeTraceEnv() : os::EnvWrapper(os::Env::Default()) {}

  // What the next calls answer.
  std::uint32_t registerStatus = 0;
  os::TraceHandle registrationHandleOut = 0x1234;
  os::TraceHandle loggerHandleOut = 0x77;
  std::uint32_t loggerHandleError = 0;  // last-error set by GetTraceLoggerHandle
  std::uint8_t enableLevelOut = 4;
  std::uint32_t enableLevelError = 0;  // last-error set by GetTraceEnableLevel (0: left alone)
  std::uint32_t traceEventStatus = 0;
  os::SystemTime localTime = {2024, 2, 4, 29, 23, 59, 58, 999};

  // What the logger did.
  int registerCalls = 0;
  os::TraceControlCallback callback = nullptr;
  void* context = nullptr;
  os::Guid control{};
  os::Guid eventClass{};
  std::vector<os::TraceHandle> unregistered;
  std::vector<os::TraceHandle> levelQueries;
  std::vector<os::TraceHandle> eventHandles;
  std::vector<std::vector<std::uint8_t>> records;  // each exactly Size bytes
  std::string console;
  std::uint32_t lastError = 0;

  os::SystemTime LocalTime() override { return localTime; }
  std::uint32_t GetLastError() override { return lastError; }
  void SetLastError(std::uint32_t code) override { lastError = code; }
  void ConsolePrint(const char* text) override { console += text; }

  std::uint32_t RegisterTraceGuids(os::TraceControlCallback cb, void* ctx, const os::Guid& c,
                                   const os::Guid& e, os::TraceHandle* reg) override {
    ++registerCalls;
    callback = cb;
    context = ctx;
    control = c;
    eventClass = e;
    if (registerStatus == 0) *reg = registrationHandleOut;
    return registerStatus;
  }
  std::uint32_t UnregisterTraceGuids(os::TraceHandle reg) override {
    unregistered.push_back(reg);
    return 0;
  }
  os::TraceHandle GetTraceLoggerHandle(void*) override {
    if (loggerHandleError) lastError = loggerHandleError;
    return loggerHandleOut;
  }
  std::uint8_t GetTraceEnableLevel(os::TraceHandle h) override {
    levelQueries.push_back(h);
    if (enableLevelError) lastError = enableLevelError;
    return enableLevelOut;
  }
  std::uint32_t TraceEvent(os::TraceHandle h, const void* record) override {
    eventHandles.push_back(h);
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    const std::size_t size = bytes[0] | (bytes[1] << 8);
    records.emplace_back(bytes, bytes + size);
    return traceEventStatus;
  }
};

}  // namespace tracetest
