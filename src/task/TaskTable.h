#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ipc/block_tag.h"
#include "os/types.h"

namespace task {

// One snapshot process. An entry in the table always has a handle and a non-zero id.
struct TaskRecord {
  std::uint32_t startTick;  // tick count just after creation
  os::Handle process;       // owned by the table; closed when the entry is removed
  std::uint32_t processId;
  ipc::BlockRef block;  // the request's block in the ring, withdrawn when the task is ended
};

// Running tasks by gcid, ordered by UTF-16 code units compared as unsigned 16-bit values
// (char16_t is unsigned, so std::u16string's order is exactly that).
// Thread safety: guarded by MainEntry's table lock.
using TaskTable = std::map<std::u16string, TaskRecord>;

}  // namespace task
