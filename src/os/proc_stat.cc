#include "os/proc_stat.h"

namespace os {
namespace {

constexpr int kMaxFields = 10;
constexpr int kMinFields = 4;                        // user nice system idle
constexpr std::uint64_t kUnitsPerSecond = 10000000;  // 100 ns units

enum Field { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal };

FileTime ToFileTime(std::uint64_t ticks, std::uint64_t ticksPerSecond) {
  // Split so that the multiplication cannot overflow for any realistic tick count.
  const std::uint64_t units = ticks / ticksPerSecond * kUnitsPerSecond +
                              ticks % ticksPerSecond * kUnitsPerSecond / ticksPerSecond;
  return {static_cast<std::uint32_t>(units), static_cast<std::uint32_t>(units >> 32)};
}

}  // namespace

bool ParseProcStatCpu(const char* text, std::size_t length, std::uint64_t ticksPerSecond,
                      CpuTimes* times) {
  if (!text || !times || ticksPerSecond == 0) return false;
  if (length < 4 || text[0] != 'c' || text[1] != 'p' || text[2] != 'u' || text[3] != ' ')
    return false;  // "cpu0" and friends are per-processor lines

  std::uint64_t fields[kMaxFields] = {};
  int count = 0;
  std::size_t i = 3;
  while (i < length && text[i] != '\n') {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return false;
    std::uint64_t value = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
      if (value > (~std::uint64_t{0} - digit) / 10) return false;
      value = value * 10 + digit;
      ++i;
    }
    if (count < kMaxFields) fields[count] = value;  // fields of later kernels are ignored
    ++count;
  }
  if (count < kMinFields) return false;

  const std::uint64_t idle = fields[kIdle] + fields[kIowait];
  const std::uint64_t kernel =
      fields[kSystem] + fields[kIrq] + fields[kSoftirq] + fields[kSteal] + idle;
  const std::uint64_t user = fields[kUser] + fields[kNice];
  times->idle = ToFileTime(idle, ticksPerSecond);
  times->kernel = ToFileTime(kernel, ticksPerSecond);
  times->user = ToFileTime(user, ticksPerSecond);
  return true;
}

bool ParseProcStatStart(const char* text, std::size_t length, std::uint64_t* start) {
  if (!text || !start) return false;
  std::size_t i = length;
  while (i > 0 && text[i - 1] != ')') --i;
  if (i == 0) return false;
  if (i + 1 < length && (text[i + 1] == 'Z' || text[i + 1] == 'X')) return false;
  constexpr int kStartField = 22;
  int field = 2;  // the name's, ending at i
  while (i < length && field < kStartField) {
    if (text[i] != ' ') return false;
    ++i;
    ++field;
    if (field == kStartField) break;
    while (i < length && text[i] != ' ') ++i;
  }
  if (field != kStartField || i >= length || text[i] < '0' || text[i] > '9') return false;
  std::uint64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (~std::uint64_t{0} - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *start = value;
  return true;
}

}  // namespace os
