#include "ffmpeg_log.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "decode/damage_tracker.h"

namespace snapshot {
namespace {

// The innermost watch of each thread.
thread_local LogWatch* t_watch = nullptr;

}  // namespace

void LogWatch::Install() { av_log_set_callback(OnLog); }

void LogWatch::OnLog(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR || !object) return;
  const AVClass* kind = *static_cast<const AVClass* const*>(object);
  // A decoder of ours (or one of its frame threads, which share its opaque) met damage.
  if (kind == avcodec_get_class()) {
    if (void* tracker = static_cast<AVCodecContext*>(object)->opaque)
      static_cast<DamageTracker*>(tracker)->OnLoggedError();
  }
  if (!t_watch) return;
  // The item's own name where it has one: a protocol's ("tls") rather than its class's.
  const char* name = kind && kind->item_name ? kind->item_name(object) : nullptr;
  if (!name && kind) name = kind->class_name;
  if (name) t_watch->source_ = name;
  if (t_watch->firstError_.empty() && format) {
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    t_watch->firstError_ = text;
  }
}

LogWatch::LogWatch() : outer_(t_watch) { t_watch = this; }

LogWatch::~LogWatch() { t_watch = outer_; }

}  // namespace snapshot
