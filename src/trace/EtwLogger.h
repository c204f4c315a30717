// The component's classic trace provider and its one log call.
//
// Thread safety: Log, IsEnabled and the writers may be called from any thread; the control
// callback arrives on a thread of the trace system's choosing. One lock guards every field
// after construction and every emission; nothing under it takes another lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/env.h"
#include "os/lock.h"
#include "trace/trace_record.h"
#include "trace/utf16_format.h"

namespace trace {

constexpr std::uint8_t TRACE_LEVEL_ERROR = 2;
constexpr std::uint8_t TRACE_LEVEL_WARNING = 3;
constexpr std::uint8_t TRACE_LEVEL_INFORMATION = 4;

// Thresholds of the log call, in UTF-16 units of the computed line length n.
// n at or above goes the heap path: a line that does not fit a short record's text.
constexpr std::size_t kLongLineUnits = kShortLineUnits;
constexpr std::size_t kOverflowBytes = 61440;  // 2n at or above is not formatted
// The largest record the log call sends: a type 21 line whose 2n is just below the overflow
// threshold, its text (the NUL included) at most 2n - 2 bytes after the 82-byte head.
constexpr std::size_t kLargestRecordSize = kFixedPartSize + kOverflowBytes;

class EtwLogger {
 public:
  explicit EtwLogger(os::Env* env) : env_(env) {}
  EtwLogger(const EtwLogger&) = delete;
  EtwLogger& operator=(const EtwLogger&) = delete;

  // The module's static instance, registered while the module loads.
  static EtwLogger& Instance();

  void Register();
  void Unregister();

  // file and function as ".\MainEntry" and "MainEntry::GetSnapShot"; format is always one of
  // the component's constants, outside text only ever an argument. line is the message's own
  // fixed number in its records, not the line of the call: readers of the records know the
  // message by it, so it stays as it is when the code around the call moves.
  template <class... Args>
  void Log(const char16_t* file, const char16_t* function, std::uint8_t level, std::uint32_t line,
           const char16_t* format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0u)};
    LogArgs(file, function, level, line, format, list, sizeof...(Args));
  }
  void LogArgs(const char16_t* file, const char16_t* function, std::uint8_t level,
               std::uint32_t line, const char16_t* format, const FormatArg* args,
               std::size_t argCount);

  bool IsEnabled(std::uint8_t level);
  void WriteEventFixed(std::uint8_t level, const char16_t* text);
  void WriteEvent(std::uint8_t level, const char16_t* text);
  static std::uint32_t OS_CALLBACK ControlCallback(std::uint32_t requestCode, void* context,
                                                   std::uint32_t* bufferSize, void* buffer);

  // Snapshot of the state, for tests and diagnostics.
  struct State {
    std::uint8_t enableLevel;
    bool enabled;
    bool registered;
    os::TraceHandle registrationHandle;
    os::TraceHandle loggerHandle;
  };
  State state();

 private:
  void Send(std::uint8_t* record);  // REQUIRES: lock_ held
  // Console lines. REQUIRES: lock_ held. A status or error code goes to format's one %d, as
  // the signed value of its bits; a level goes to format's one %u.
  void PrintCode(const char* format, std::uint32_t code);
  void PrintLevel(const char* format, std::uint8_t level);

  os::Env* env_;
  std::uint8_t enableLevel_ = 0;
  std::uint32_t enabled_ = 0;
  std::uint32_t registered_ = 0;
  os::Guid controlGuid_ = kControlGuid;
  os::Guid eventClassGuid_ = kEventClassGuid;
  os::TraceHandle registrationHandle_ = 0;
  os::TraceHandle loggerHandle_ = 0;
  os::Lock lock_;
};

}  // namespace trace
