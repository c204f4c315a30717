#include "os/proc_stat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace os {
namespace {

std::uint64_t Units(const FileTime& t) { return (std::uint64_t{t.high} << 32) | t.low; }

TEST(ParseProcStatCpuTest, MapsTicksToWindowsSystemTimes) {
  const struct {
    const char* text;
    std::uint64_t hz;
    std::uint64_t idle, kernel, user;  // in clock ticks
  } cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 2 3 4 5 6 7 8 9 10\n", 100, 40 + 50,
       30 + 60 + 70 + 80 + 40 + 50, 10 + 20},
      {"cpu 1 2 3 4\n", 100, 4, 3 + 4, 1 + 2},  // kernels with four fields
      {"cpu 1 2 3 4 5 6 7 8 9 10 11 12", 100, 4 + 5, 3 + 6 + 7 + 8 + 4 + 5, 1 + 2},  // no '\n'
      {"cpu 0 0 0 0 0 0 0 0 0 0\n", 100, 0, 0, 0},
      {"cpu 3 0 0 1000\n", 1000, 1000, 1000, 3},  // another clock rate
  };
  for (const auto& c : cases) {
    CpuTimes t{};
    ASSERT_TRUE(ParseProcStatCpu(c.text, std::strlen(c.text), c.hz, &t)) << c.text;
    const std::uint64_t unitsPerTick = 10000000 / c.hz;
    EXPECT_EQ(Units(t.idle), c.idle * unitsPerTick) << c.text;
    EXPECT_EQ(Units(t.kernel), c.kernel * unitsPerTick) << c.text;
    EXPECT_EQ(Units(t.user), c.user * unitsPerTick) << c.text;
  }
}

TEST(ParseProcStatCpuTest, LargeCountsKeepTheirHighHalf) {
  // 2^40 ticks at 100 Hz: far past 32 bits of 100 ns units, and past 2^64 if multiplied first.
  const char text[] = "cpu 0 0 0 1099511627776\n";
  CpuTimes t{};
  ASSERT_TRUE(ParseProcStatCpu(text, sizeof(text) - 1, 100, &t));
  EXPECT_EQ(Units(t.idle), 1099511627776ull * 100000);
  EXPECT_NE(t.idle.high, 0u);
}

TEST(ParseProcStatCpuTest, RefusesWhatIsNotTheAggregateLine) {
  const char* cases[] = {
      "",
      "cpu",
      "cpu0 1 2 3 4\n",  // a per-processor line
      "intr 1 2 3 4\n",
      "cpu 1 2 3\n",  // too few fields
      "cpu 1 2 x 4\n",
      "cpu 1 2 -3 4\n",
      "cpu 1 2 3 99999999999999999999\n",  // does not fit 64 bits
      "cpu 1 2 3\n4 5\n",                  // the fourth field is on another line
  };
  for (const char* text : cases) {
    CpuTimes t{};
    EXPECT_FALSE(ParseProcStatCpu(text, std::strlen(text), 100, &t)) << text;
  }
  CpuTimes t{};
  EXPECT_FALSE(ParseProcStatCpu("cpu 1 2 3 4\n", 12, 0, &t)) << "no clock rate";
}

}  // namespace
}  // namespace os

#include "os/env.h"

namespace os {
namespace {

TEST(SystemTimesTest, KernelIncludesIdleAndTimesOnlyGrow) {
  Env* env = Env::Default();
  CpuTimes first{}, second{};
  ASSERT_TRUE(env->GetSystemTimes(&first));
  env->SleepMs(20);
  ASSERT_TRUE(env->GetSystemTimes(&second));
  EXPECT_GE(Units(first.kernel), Units(first.idle));
  EXPECT_GE(Units(second.kernel), Units(first.kernel));
  EXPECT_GE(Units(second.user), Units(first.user));
  EXPECT_GT(Units(second.kernel) + Units(second.user), Units(first.kernel) + Units(first.user));
  EXPECT_FALSE(env->GetSystemTimes(nullptr));
}

}  // namespace
}  // namespace os
