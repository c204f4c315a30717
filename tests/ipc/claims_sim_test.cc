#include "support/claims_sim.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Thousands of seeded schedules, each long enough to lap the ring several times; a failure
// names its seed, so that it can be run again alone.
TEST(ClaimsSimulationTest, NoStartedRequestIsLostInThousandsOfSchedules) {
  constexpr std::uint64_t kSchedules = 3000;
  constexpr int kSteps = 400;
  long sends = 0, taken = 0, withdrawn = 0, overwritten = 0;
  for (std::uint64_t seed = 1; seed <= kSchedules; ++seed) {
    testing_support::ClaimsSimulation<> sim;
    testing_support::SeededSource source(seed);
    const std::string failure = sim.Run(&source, kSteps);
    ASSERT_TRUE(failure.empty()) << "seed " << seed << ", " << failure;
    sends += sim.sends();
    taken += sim.taken();
    withdrawn += sim.withdrawn();
    overwritten += sim.overwritten();
  }
  // The schedules reach every way a block leaves the ring.
  EXPECT_GT(sends, static_cast<long>(kSchedules) * 30);
  EXPECT_GT(taken, 0);
  EXPECT_GT(withdrawn, 0);
  EXPECT_GT(overwritten, 0);
}

}  // namespace
