#include "os/posix/handle_table.h"

#include <atomic>

namespace os {

Handle NextHandleValue() {
  static std::atomic<std::uintptr_t> next{0};
  return reinterpret_cast<Handle>((next.fetch_add(1, std::memory_order_relaxed) + 1) * 4);
}

}  // namespace os
