// Exit codes of the snapshot process (listed in README.md).
#pragma once

namespace snapshot {

enum ExitCode : int {
  kExitOk = 0,             // every still written
  kExitNoBlock = 2,        // no ring, no lock within the wait, or no unread block
  kExitBadBlock = 3,       // the block failed its checks
  kExitBadInput = 4,       // the URL cannot be opened, has no video or cannot be decoded
  kExitBadOutput = 5,      // the request's path cannot be written
  kExitStillsMissing = 6,  // some stills were written, others not
  kExitOutOfTime = 7,      // the process's life ran out (process/life_limit.h)
};

}  // namespace snapshot
