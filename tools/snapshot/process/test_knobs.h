// What tests and benchmarks may change through the environment. Read once, as the process
// starts (main), and passed to what uses it: nothing deeper reads the environment.
// Thread safety: values; the functions are safe from any thread.
#pragma once

#include <cstdint>

namespace snapshot {

struct TestKnobs {
  // SNAPSHOT_LIFE_MS: a shorter life (the life limit's tests); never a longer one.
  std::uint32_t lifeMs;
  // SNAPSHOT_PEAK_MIB: the peak the plan spends instead of its own (tighter budgets in tests
  // and benchmarks); 0: the plan's own.
  std::int64_t peakBytes;
};

// From the variables' values (null where unset): a value that is not a positive whole number,
// or a life past kLifeMs, changes nothing. Pure.
TestKnobs KnobsOf(const char* lifeMs, const char* peakMiB);

// From the process's environment.
TestKnobs ReadTestKnobs();

}  // namespace snapshot
