#include "support/claims_sim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using testing_support::ClaimsSimulation;
using testing_support::SeededSource;

constexpr int kSteps = 600;

// Thousands of seeded schedules, each long enough to lap the ring several times; a failure
// names its seed, so that it can be run again alone.
TEST(ClaimsSimulationTest, NoStartedRequestIsLostInThousandsOfSchedules) {
  constexpr std::uint64_t kSchedules = 4000;
  long sends = 0, refused = 0, taken = 0, withdrawn = 0, overwritten = 0, clears = 0;
  for (std::uint64_t seed = 1; seed <= kSchedules; ++seed) {
    ClaimsSimulation sim;
    SeededSource source(seed);
    const std::string failure = sim.Run(&source, kSteps);
    ASSERT_TRUE(failure.empty()) << "seed " << seed << ", " << failure;
    sends += sim.sends();
    refused += sim.refused();
    taken += sim.taken();
    withdrawn += sim.withdrawn();
    overwritten += sim.overwritten();
    clears += sim.clears();
  }
  // The schedules reach every way a block leaves the ring, full rings and clearing opens.
  EXPECT_GT(sends, static_cast<long>(kSchedules) * 30);
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);
  EXPECT_GT(withdrawn, 0);
  EXPECT_GT(overwritten, 0);
  EXPECT_GT(clears, 0);
}

// The simulation earns its trust: with any one rule of the protocol left out, some schedule
// loses a request or breaks an invariant.
struct Removal {
  const char* rule;
  bool ipc::ClaimRules::*field;
};

class RuleRemovalTest : public testing::TestWithParam<Removal> {};

TEST_P(RuleRemovalTest, IsCaught) {
  ipc::ClaimRules rules;
  rules.*GetParam().field = false;
  constexpr std::uint64_t kSchedules = 4000;
  std::string failure;
  std::uint64_t seed = 1;
  for (; seed <= kSchedules && failure.empty(); ++seed) {
    ClaimsSimulation sim(rules);
    SeededSource source(seed);
    failure = sim.Run(&source, kSteps);
  }
  ASSERT_FALSE(failure.empty()) << "without " << GetParam().rule << ", no schedule of "
                                << kSchedules << " fails";
  std::printf("without %s: seed %llu, %s\n", GetParam().rule,
              static_cast<unsigned long long>(seed - 1), failure.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    EachRule, RuleRemovalTest,
    testing::Values(Removal{"keepLiveBlocks", &ipc::ClaimRules::keepLiveBlocks},
                    Removal{"ownHostOnly", &ipc::ClaimRules::ownHostOnly},
                    Removal{"nameByStart", &ipc::ClaimRules::nameByStart},
                    Removal{"withdrawEnded", &ipc::ClaimRules::withdrawEnded},
                    Removal{"passDoneBlocks", &ipc::ClaimRules::passDoneBlocks},
                    Removal{"clearOnlyUnused", &ipc::ClaimRules::clearOnlyUnused}),
    [](const testing::TestParamInfo<Removal>& info) { return std::string(info.param.rule); });

}  // namespace
