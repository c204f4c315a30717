// The millisecond tick count and sleeping.
#include <gtest/gtest.h>

#include <cstdint>

#include "os/env.h"

namespace os {
namespace {

TEST(TickCountTest, AdvancesAtLeastBySleepsLength) {
  Env* env = Env::Default();
  const std::uint32_t start = env->TickCount();
  env->SleepMs(200);
  const std::uint32_t elapsed = env->TickCount() - start;  // unsigned: right across the wrap
  EXPECT_GE(elapsed, 150u) << "the tick may lag by a few grains of 10 to 16 ms";
  EXPECT_LT(elapsed, 20000u);
}

}  // namespace
}  // namespace os
