// What the environment may change for tests and benchmarks: a shorter life, another peak, and
// nothing else.
#include "process/test_knobs.h"

#include <gtest/gtest.h>

#include "process/life_limit.h"

namespace snapshot {
namespace {

TEST(TestKnobsTest, TheEnvironmentMayOnlyShortenTheLife) {
  const struct {
    const char* value;  // nullptr: unset
    std::uint32_t ms;
  } cases[] = {{nullptr, kLifeMs}, {"1500", 1500}, {"0", kLifeMs},     {"-5", kLifeMs},
               {"12x", kLifeMs},   {"", kLifeMs},  {"299000", 299000}, {"299001", kLifeMs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(KnobsOf(c.value, nullptr).lifeMs, c.ms);
  }
  EXPECT_LT(kLifeMs, 300000u) << "ends before its host's kill";
}

TEST(TestKnobsTest, APeakIsAPositiveNumberOfMiB) {
  const struct {
    const char* value;   // nullptr: unset
    std::int64_t bytes;  // 0: the plan's own
  } cases[] = {{nullptr, 0}, {"38", 38ll << 20}, {"1", 1ll << 20}, {"0", 0},
               {"-1", 0},    {"4x", 0},          {"", 0},          {"1099511627776", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(KnobsOf(nullptr, c.value).peakBytes, c.bytes);
  }
}

}  // namespace
}  // namespace snapshot
