// What the demuxer lost around a packet, as the reader marks it for the decoders: the packet's
// own data (AV_PKT_FLAG_CORRUPT, kept only where data is missing), or packets before it that
// never came out (a Matroska cluster the demuxer could not read).
#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

namespace snapshot {

// Marks packet as the first after packets the demuxer lost.
void MarkLossBefore(AVPacket* packet);
// Whether packet was marked so.
bool LossBefore(const AVPacket& packet);

}  // namespace snapshot
