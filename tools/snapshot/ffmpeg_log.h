// FFmpeg's log, kept from standard error: its words are not the input's terms and it repeats
// itself on damaged data. Two listeners take what they need from it:
// - a LogRoute hands what one demuxer or one decoder logs to the stage that runs it (a
//   demuxer's loss of data, a decoder's concealed damage: decode/damage_tracker.h);
// - while a LogWatch lives on a thread, the kind of object behind the last error FFmpeg logged
//   on that thread ("tls", "tcp", a demuxer's name) is kept in it, for the cause of a failure
//   where the code alone does not tell (an I/O error of https is a refused certificate or an
//   unknown host).
// Thread safety: a LogWatch belongs to the thread it watches; routes may be made and ended on
// any thread, and their hooks are called from whichever thread logs.
#pragma once

#include <cstdarg>
#include <string>

namespace snapshot {

// What a stage does with the messages of its demuxer or decoder. Called under the routes' lock:
// quick, and no FFmpeg call.
class LogHook {
 public:
  // object: the logging AVFormatContext, or the AVCodecContext (its own or one of its frame
  // threads'); level: AV_LOG_*.
  virtual void OnLog(void* object, int level, const char* format, va_list args) = 0;

 protected:
  ~LogHook() = default;
};

// While it lives, what key logs goes to hook: key is a demuxer's AVFormatContext, or the opaque
// of a decoder's AVCodecContext (which its frame threads' contexts share). Only keys with a route
// are looked at: no other object's opaque is taken for anything.
class LogRoute {
 public:
  LogRoute(const void* key, LogHook* hook);
  ~LogRoute();
  LogRoute(const LogRoute&) = delete;
  LogRoute& operator=(const LogRoute&) = delete;

 private:
  const void* const key_;
};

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
