#include "ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace snapshot {
namespace {

// The innermost watch of each thread.
thread_local LogWatch* t_watch = nullptr;

}  // namespace

void LogWatch::Install() { av_log_set_callback(OnLog); }

void LogWatch::OnLog(void* object, int level, const char*, va_list) {
  if (level > AV_LOG_ERROR || !t_watch || !object) return;
  const AVClass* kind = *static_cast<const AVClass* const*>(object);
  // The item's own name where it has one: a protocol's ("tls") rather than its class's.
  const char* name = kind && kind->item_name ? kind->item_name(object) : nullptr;
  if (!name && kind) name = kind->class_name;
  if (name) t_watch->source_ = name;
}

LogWatch::LogWatch() : outer_(t_watch) { t_watch = this; }

LogWatch::~LogWatch() { t_watch = outer_; }

}  // namespace snapshot
