/*
 * Turns two kinds of demuxer log message into loss marks on video packets. OnLog only sets atomic
 * flags; Judge, run on each video packet read, uses them up to decide whether a corrupt flag stays
 * and whether a loss came before the packet.
 */
#include "read/demuxer_loss.h"

#include <cstring>

#include "read/packet_loss.h"

namespace snapshot {
namespace {

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool Named(const AVFormatContext* input, const char* name) {
  return input->iformat && std::strcmp(input->iformat->name, name) == 0;
}

}  // namespace

DemuxerLoss::DemuxerLoss(const AVFormatContext* input, int videoStream)
    : continuityLogged_(Named(input, "mpegts")),
      segmented_(Named(input, "hls")),
      videoId_(input->streams[videoStream]->id) {}

void DemuxerLoss::OnLog(void*, int, const char* format, va_list args) {
  if (!format) return;
  // FFmpeg 5.1's mpegts.c: "Continuity check failed for pid %d expected %d got %d".
  if (StartsWith(format, "Continuity check failed for pid %d")) {
    if (va_arg(args, int) == videoId_) continuityLost_.store(true, std::memory_order_relaxed);
    return;
  }
  // matroskadec.c: "Element at 0x... ending at 0x... exceeds containing master element ...".
  if (std::strstr(format, "exceeds containing master element"))
    lostBefore_.store(true, std::memory_order_relaxed);
}

void DemuxerLoss::Judge(AVPacket* packet) {
  // An unflagged packet leaves continuityLost_ set for the next flagged one. After one logged
  // loss, the first of two flagged MPEG-TS packets keeps its flag and the second is cleared.
  if ((packet->flags & AV_PKT_FLAG_CORRUPT) &&
      (segmented_ ||
       (continuityLogged_ && !continuityLost_.exchange(false, std::memory_order_relaxed))))
    packet->flags &= ~AV_PKT_FLAG_CORRUPT;
  if (lostBefore_.exchange(false, std::memory_order_relaxed)) MarkLossBefore(packet);
}

}  // namespace snapshot
