/*
 * Routes FFmpeg's logging first, then caps av_malloc, which returns null for larger requests.
 */
#include "process/ffmpeg_settings.h"

extern "C" {
#include <libavutil/mem.h>
}

#include "bounds.h"
#include "ffmpeg_log.h"

namespace snapshot {

void SetUpFfmpeg() {
  LogWatch::Install();
  av_max_alloc(kLargestAllocation);
}

}  // namespace snapshot
