// What the process does with a checked block; one definition per platform.
#pragma once

#include "ipc/SnapShotParam.h"
#include "request.h"
#include "ring_client.h"

namespace snapshot {

// Gives an ExitCode. ring stays open for the duration report.
int DoWork(const ipc::SnapShotParam& block, const Request& request, RingClient* ring);

}  // namespace snapshot
