// What the reader's demuxer says it lost, taken from its log (ffmpeg_log.h) and put on the video
// packets it reads (read/packet_loss.h): an MPEG-TS packet of the video missing by its continuity
// counter (the demuxer flags the PES it falls in corrupt), a Matroska element that overruns the
// one holding it (the demuxer drops the rest of the cluster). MPEG-TS also flags a PES whose
// length disagrees with its header; by itself that loses nothing the demuxer can see (DVB
// captures carry a byte more than the header says), and a payload cut short is the decoder's to
// find, so that flag is dropped where the demuxer is MPEG-TS's own. An HLS playlist's segments
// are files of their own whose counters need not follow on, and their MPEG-TS demuxer logs
// under a context of its own, unseen: it flags the packet at each segment's start, so there
// the flags are dropped too, and the decoder is left to find what is missing (H.264's frame
// numbers say so). Other demuxers' flags stand.
// Thread safety: the hook is called on the thread that reads the demuxer, where Judge runs.
#pragma once

#include <atomic>
#include <cstdarg>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_log.h"

namespace snapshot {

class DemuxerLoss : public LogHook {
 public:
  // The video stream's losses in input's demuxer.
  DemuxerLoss(const AVFormatContext* input, int videoStream);

  void OnLog(void* object, int level, const char* format, va_list args) override;
  // Marks a video packet just read with what was lost in it or before it.
  void Judge(AVPacket* packet);

 private:
  const bool continuityLogged_;  // the demuxer is MPEG-TS's, which logs continuity it lost
  const bool segmented_;         // the demuxer is HLS's
  const int videoId_;            // the video stream's id (its PID in MPEG-TS)
  std::atomic<bool> continuityLost_{false};  // since the last packet flagged corrupt
  std::atomic<bool> lostBefore_{false};      // since the last video packet
};

}  // namespace snapshot
