#include "task/CpuLoad.h"

namespace task {
namespace {

// A FILETIME as one count of 100 ns units.
std::uint64_t HundredNanoseconds(const os::FileTime& t) {
  return (static_cast<std::uint64_t>(t.high) << 32) | t.low;
}

std::int64_t Elapsed(const os::FileTime& start, const os::FileTime& end) {
  return static_cast<std::int64_t>(HundredNanoseconds(end) - HundredNanoseconds(start));
}

}  // namespace

std::int64_t CpuLoadPercent(const os::CpuTimes& start, const os::CpuTimes& end) {
  const std::int64_t total = Elapsed(start.kernel, end.kernel) + Elapsed(start.user, end.user);
  const std::int64_t idle = Elapsed(start.idle, end.idle);
  const std::int64_t usage = total == 0 ? 0 : (total - idle) * 100 / total;
  return usage > 100 ? 100 : usage;
}

}  // namespace task
