#include "ffmpeg_log.h"

#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace snapshot {
namespace {

// The innermost watch of each thread.
thread_local LogWatch* t_watch = nullptr;

// The live routes: a few at a time (the reader's demuxer, one a decoder).
std::mutex g_routesMutex;
std::vector<std::pair<const void*, LogHook*>> g_routes;

// The route key of what logs: a demuxer is its own key, a decoder its opaque.
const void* RouteKey(void* object, const AVClass* kind) {
  if (kind == avcodec_get_class()) return static_cast<AVCodecContext*>(object)->opaque;
  if (kind == avformat_get_class()) return object;
  return nullptr;
}

void Route(void* object, const AVClass* kind, int level, const char* format, va_list args) {
  const void* key = RouteKey(object, kind);
  if (!key) return;
  std::lock_guard<std::mutex> lock(g_routesMutex);
  for (const auto& route : g_routes) {
    if (route.first != key) continue;
    va_list copy;
    va_copy(copy, args);
    route.second->OnLog(object, level, format, copy);
    va_end(copy);
    return;
  }
}

}  // namespace

LogRoute::LogRoute(const void* key, LogHook* hook) : key_(key) {
  std::lock_guard<std::mutex> lock(g_routesMutex);
  g_routes.emplace_back(key, hook);
}

LogRoute::~LogRoute() {
  std::lock_guard<std::mutex> lock(g_routesMutex);
  g_routes.erase(std::find_if(g_routes.begin(), g_routes.end(),
                              [this](const auto& route) { return route.first == key_; }));
}

void LogWatch::Install() { av_log_set_callback(OnLog); }

void LogWatch::OnLog(void* object, int level, const char* format, va_list args) {
  if (!object) return;
  const AVClass* kind = *static_cast<const AVClass* const*>(object);
  Route(object, kind, level, format, args);
  if (level > AV_LOG_ERROR || !t_watch) return;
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
