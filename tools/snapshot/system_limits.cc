#include "system_limits.h"

#include <cstdlib>

namespace snapshot {

std::int64_t PeakTarget(std::int64_t fallback) {
  const char* mib = std::getenv("SNAPSHOT_PEAK_MIB");
  if (!mib || !*mib) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(mib, &end, 10);
  return *end == 0 && value > 0 && value < (1ll << 40) ? value << 20 : fallback;
}

}  // namespace snapshot
