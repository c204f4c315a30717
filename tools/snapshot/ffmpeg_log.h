// FFmpeg's log, kept from standard error: its words are not the input's terms and it repeats
// itself on damaged data. A decoder's errors go to the DamageTracker its opaque names. While a
// LogWatch lives on a thread, the kind of object behind the last error FFmpeg logged on that thread
// ("tls", "tcp", a demuxer's name) is kept in it, for the cause of a failure where the code alone
// does not tell (an I/O error of https is a refused certificate or an unknown host). Thread safety:
// a LogWatch belongs to the thread it watches.
#pragma once

#include <cstdarg>
#include <string>

namespace snapshot {

class LogWatch {
 public:
  // Routes FFmpeg's log here. Call once, before any FFmpeg call.
  static void Install();

  LogWatch();
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // The name of what logged the last error on this thread since the watch began (a protocol's,
  // a demuxer's); empty if nothing did.
  const std::string& lastErrorSource() const { return source_; }
  // The text of the first error logged on this thread since the watch began; empty if none.
  const std::string& firstError() const { return firstError_; }

 private:
  static void OnLog(void* object, int level, const char* format, va_list args);

  LogWatch* const outer_;  // the thread's watch before this one
  std::string source_;
  std::string firstError_;
};

}  // namespace snapshot
