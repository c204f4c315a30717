/*
 * Turns two environment strings into knobs, falling back to kLifeMs and 0 where Positive rejects
 * one.
 */
#include "process/test_knobs.h"

#include <cstdlib>

#include "process/life_limit.h"

namespace snapshot {
namespace {

// A positive whole number below limit, or 0.
long long Positive(const char* text, long long limit) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // Trailing text, as in "5s", gives 0; an overflow saturates and fails the limit.
  return *end == 0 && value > 0 && value < limit ? value : 0;
}

}  // namespace

TestKnobs KnobsOf(const char* lifeMs, const char* peakMiB) {
  TestKnobs knobs;
  // The limit is exclusive, so kLifeMs itself passes.
  const long long life = Positive(lifeMs, kLifeMs + 1ll);
  knobs.lifeMs = life > 0 ? static_cast<std::uint32_t>(life) : kLifeMs;
  // Below 2^40 MiB, the shifted value stays under 2^60.
  knobs.peakBytes = Positive(peakMiB, 1ll << 40) << 20;
  return knobs;
}

TestKnobs ReadTestKnobs() {
  return KnobsOf(std::getenv("SNAPSHOT_LIFE_MS"), std::getenv("SNAPSHOT_PEAK_MIB"));
}

}  // namespace snapshot
