/*
 * Keeps the text and level of each trace record that reaches TraceEvent and decodes, so that a
 * test can compare them with what LogLine builds. EnableLogger calls the logger's control callback
 * directly, with no trace session involved. One mutex guards the captured lines, and the readers
 * return copies.
 */
#include "support/log_capture.h"

#include "trace/trace_record.h"

namespace testing_support {

std::uint32_t LogCaptureEnv::TraceEvent(os::TraceHandle, const void* record) {
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  trace::DecodedRecord decoded{};
  // A record that does not decode is dropped, yet the caller still gets success.
  if (!trace::DecodeRecord(bytes, trace::LoadU16(bytes + trace::kOffsetSize), &decoded))
    return os::kErrorSuccess;
  std::u16string text;
  // The text is addressed in bytes: unit i starts at byte 2 * i.
  for (std::size_t i = 0; i < decoded.textUnits; ++i)
    text.push_back(static_cast<char16_t>(trace::LoadU16(decoded.text + 2 * i)));
  std::lock_guard<std::mutex> hold(mutex_);
  lines_.push_back({decoded.level, text});
  return os::kErrorSuccess;
}

std::vector<std::u16string> LogCaptureEnv::lines() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::u16string> texts;
  for (const CapturedLine& line : lines_) texts.push_back(line.text);
  return texts;
}

std::vector<CapturedLine> LogCaptureEnv::linesWithLevels() {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

void LogCaptureEnv::ClearLines() {
  std::lock_guard<std::mutex> hold(mutex_);
  lines_.clear();
}

void EnableLogger(trace::EtwLogger* logger) {
  std::uint8_t buffer[64] = {};
  std::uint32_t size = sizeof buffer;
  trace::EtwLogger::ControlCallback(os::kWmiEnableEvents, logger, &size, buffer);
}

std::u16string LogLine(const char16_t* file, const char16_t* function, unsigned line,
                       const char16_t* message) {
  std::u16string text = u"[";
  text += file;
  text += u" - ";
  text += function;
  text += u" - ";
  for (char c : std::to_string(line)) text.push_back(static_cast<char16_t>(c));
  text += u"] ";
  text += message;
  return text;
}

}  // namespace testing_support
