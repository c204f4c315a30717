#include "read/packet_loss.h"

namespace snapshot {
namespace {

// The mark, in the packet's opaque: FFmpeg 5.1 carries it with the packet and reads it nowhere.
char g_lossBefore;

}  // namespace

void MarkLossBefore(AVPacket* packet) { packet->opaque = &g_lossBefore; }

bool LossBefore(const AVPacket& packet) { return packet.opaque == &g_lossBefore; }

}  // namespace snapshot
