// Following the providers of the session: find, enable, print, save, disable on a signal.
// Thread safety: one call per process, on the main thread.
#pragma once

#include "options.h"

namespace snaptrace {

// Runs until SIGINT or SIGTERM; returns the exit code.
int RunLive(const Options& options);

}  // namespace snaptrace
