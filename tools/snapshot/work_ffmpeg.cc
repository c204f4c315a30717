// The stills themselves.
#include "stills.h"
#include "work.h"

namespace snapshot {

int DoWork(const ipc::SnapShotParam&, const Request& request, RingClient* ring) {
  return TakeStills(request, [ring](std::int32_t ms) { ring->ReportDuration(ms); });
}

}  // namespace snapshot
