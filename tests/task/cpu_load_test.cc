/*
 * Checks task::CpuLoadPercent on pairs of readings of idle, kernel and user time. The expected
 * values follow from the differences between the readings: busy time is kernel + user - idle,
 * given as a whole percentage of kernel + user.
 */
#include <gtest/gtest.h>

#include "task/CpuLoad.h"

namespace task_test {
namespace {

// The low 32 bits come first, then the high ones: 2^32 + 9 gives {9, 1}.
os::FileTime At(std::uint64_t units) {
  return {static_cast<std::uint32_t>(units), static_cast<std::uint32_t>(units >> 32)};
}

TEST(CpuLoadTest, PercentOfTwoReadings) {
  struct Case {
    const char* name;
    os::CpuTimes start;  // idle, kernel (idle included), user
    os::CpuTimes end;
    std::int64_t percent;
  };
  const std::uint64_t kLowWrap = 0xFFFFFFF0u;            // the low half carries into the high one
  const std::uint64_t kAllWrap = ~std::uint64_t{0} - 9;  // the counters wrap at 2^64
  // In the row that expects 90, idle grows by 10, kernel by 20 and user by 80, so 90 of 100 is
  // busy. The last two rows have a total of 10: idle at -50 would give 600, capped to 100, and
  // idle at 20 leaves -10 of 10, so -100.
  const Case cases[] = {
      {"no time passed", {At(5), At(9), At(7)}, {At(5), At(9), At(7)}, 0},
      {"all idle", {At(0), At(0), At(0)}, {At(100), At(100), At(0)}, 0},
      {"kernel half busy", {At(0), At(0), At(0)}, {At(50), At(100), At(0)}, 50},
      {"user busy beside idle kernel", {At(0), At(0), At(0)}, {At(100), At(100), At(100)}, 50},
      {"all busy", {At(0), At(0), At(0)}, {At(0), At(60), At(40)}, 100},
      {"rounds down", {At(0), At(0), At(0)}, {At(1), At(3), At(0)}, 66},
      {"only the difference counts",
       {At(1000), At(5000), At(9000)},
       {At(1010), At(5020), At(9080)},
       90},
      {"low half carries",
       {At(kLowWrap), At(kLowWrap), At(0)},
       {At(kLowWrap + 25), At(kLowWrap + 100), At(0)},
       75},
      {"counters wrap",
       {At(kAllWrap), At(kAllWrap), At(kAllWrap)},
       {At(kAllWrap + 20), At(kAllWrap + 40), At(kAllWrap + 60)},
       80},
      {"idle going back is capped at 100", {At(100), At(0), At(0)}, {At(50), At(10), At(0)}, 100},
      {"idle above the total is below 0", {At(0), At(0), At(0)}, {At(20), At(10), At(0)}, -100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task::CpuLoadPercent(c.start, c.end), c.percent) << c.name;
  }
}

}  // namespace
}  // namespace task_test
