#include "trace/EtwLogger.h"

#include <cstdio>
#include <new>

namespace trace {
namespace {

constexpr char16_t kLineFormat[] = u"[%s - %s - %u] %s";
constexpr char16_t kOverflowFormat[] =
    u"[%s - %s - %u] etw logger buffer is bigger than 60k so it is over flow";
// "[" " - " " - " "] " and the ten digits of a 32-bit line number, with room to spare.
constexpr std::size_t kLineOverhead = 21;

}  // namespace

void EtwLogger::Register() {
  enableLevel_ = 0;
  enabled_ = 0;
  registered_ = 0;
  controlGuid_ = kControlGuid;
  registrationHandle_ = 0;
  loggerHandle_ = 0;
  eventClassGuid_ = kEventClassGuid;
  if (env_->RegisterTraceGuids(&EtwLogger::ControlCallback, this, controlGuid_, eventClassGuid_,
                               &registrationHandle_) == os::kErrorSuccess)
    registered_ = 1;
}

void EtwLogger::Unregister() {
  if (registered_ != 0 && registrationHandle_ != 0) {
    env_->UnregisterTraceGuids(registrationHandle_);
    registrationHandle_ = 0;
    registered_ = 0;
  }
}

void EtwLogger::LogArgs(const char16_t* file, const char16_t* function, std::uint8_t level,
                        std::uint32_t line, const char16_t* format, const FormatArg* args,
                        std::size_t argCount) {
  if (!file || !function || !format) return;
  if (!IsEnabled(level)) return;

  const std::size_t n = FormatUtf16(nullptr, 0, format, args, argCount) + 1 + Utf16Length(file) +
                        Utf16Length(function) + kLineOverhead;
  if (n < kLongLineUnits) {
    char16_t message[kLongLineUnits] = {};
    char16_t text[kLongLineUnits] = {};
    FormatUtf16(message, kLongLineUnits, format, args, argCount);
    Format(text, kLongLineUnits, kLineFormat, file, function, line,
           static_cast<const char16_t*>(message));
    WriteEventFixed(level, text);
  } else if (2 * n < kOverflowBytes) {
    char16_t* message = new (std::nothrow) char16_t[n]();
    char16_t* text = new (std::nothrow) char16_t[n]();
    if (message && text) {
      FormatUtf16(message, n, format, args, argCount);
      Format(text, n, kLineFormat, file, function, line, static_cast<const char16_t*>(message));
      WriteEvent(level, text);
    }
    delete[] message;
    delete[] text;
  } else {
    char16_t text[kLongLineUnits] = {};
    Format(text, kLongLineUnits, kOverflowFormat, file, function, line);
    WriteEventFixed(level, text);
  }
}

bool EtwLogger::IsEnabled(std::uint8_t level) {
  os::LockHolder hold(&lock_);
  return enabled_ != 0 && level <= enableLevel_;
}

void EtwLogger::WriteEventFixed(std::uint8_t level, const char16_t* text) {
  os::LockHolder hold(&lock_);
  if (!text) return;
  std::uint8_t record[kShortRecordSize] = {};
  std::size_t units = Utf16Length(text);
  if (units > kShortLineUnits - 1) units = kShortLineUnits - 1;
  WriteFixedPart(record, static_cast<std::uint16_t>(kOffsetText + 2 + 2 * units), kTypeShortLine,
                 level, eventClassGuid_, controlGuid_, env_->LocalTime());
  StoreText(record + kOffsetText, text, units);
  Send(record);
}

void EtwLogger::WriteEvent(std::uint8_t level, const char16_t* text) {
  os::LockHolder hold(&lock_);
  if (!text) return;
  const auto textBytes = static_cast<std::uint16_t>(2 * (Utf16Length(text) + 1));
  const std::size_t size = kOffsetText + 2 + textBytes;
  std::uint8_t* record = new (std::nothrow) std::uint8_t[size]();
  if (!record) return;
  WriteFixedPart(record, static_cast<std::uint16_t>(size), kTypeLongLine, level, eventClassGuid_,
                 controlGuid_, env_->LocalTime());
  StoreU16(record + kOffsetText, textBytes);
  StoreText(record + kOffsetText + 2, text, textBytes / 2u - 1);
  Send(record);
  delete[] record;
}

void EtwLogger::Send(std::uint8_t* record) {
  const std::uint32_t status = env_->TraceEvent(loggerHandle_, record);
  if (status == os::kErrorSuccess) return;
  PrintCode("TraceEvent() event failed, %d\n", status);
  if (status == os::kErrorInvalidHandle) enabled_ = 0;
}

void EtwLogger::PrintCode(const char* format, std::uint32_t code) {
  char line[96];
  std::snprintf(line, sizeof line, format, static_cast<int>(code));
  env_->ConsolePrint(line);
}

void EtwLogger::PrintLevel(const char* format, std::uint8_t level) {
  char line[96];
  std::snprintf(line, sizeof line, format, static_cast<unsigned>(level));
  env_->ConsolePrint(line);
}

std::uint32_t OS_CALLBACK EtwLogger::ControlCallback(std::uint32_t requestCode, void* context,
                                                     std::uint32_t* /*bufferSize*/, void* buffer) {
  if (!context || !buffer) return os::kErrorSuccess;
  EtwLogger& self = *static_cast<EtwLogger*>(context);
  os::LockHolder hold(&self.lock_);
  os::Env& env = *self.env_;
  if (requestCode == os::kWmiEnableEvents) {
    self.loggerHandle_ = env.GetTraceLoggerHandle(buffer);
    if (static_cast<std::uint32_t>(self.loggerHandle_) == 0xFFFFFFFFu) {
      self.PrintCode("GetTraceLoggerHandle failed with, %d.\n", env.GetLastError());
      return os::kErrorSuccess;
    }
    env.SetLastError(0);
    self.enableLevel_ = env.GetTraceEnableLevel(self.loggerHandle_);
    if (self.enableLevel_ == 0) {
      const std::uint32_t error = env.GetLastError();
      if (error != 0) {
        self.PrintCode("GetTraceEnableLevel failed with, %d.\n", error);
        return os::kErrorSuccess;
      }
      self.enableLevel_ = TRACE_LEVEL_WARNING;
    }
    self.PrintLevel("Tracing enabled for Level %u\n", self.enableLevel_);
    self.enabled_ = 1;
    return os::kErrorSuccess;
  }
  if (requestCode == os::kWmiDisableEvents) {
    self.enabled_ = 0;
    self.loggerHandle_ = 0;
    return os::kErrorSuccess;
  }
  return os::kErrorInvalidParameter;
}

EtwLogger::State EtwLogger::state() {
  os::LockHolder hold(&lock_);
  return {enableLevel_, enabled_ != 0, registered_ != 0, registrationHandle_, loggerHandle_};
}

}  // namespace trace
