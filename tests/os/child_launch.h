// Starts the test binary itself as a child in a given mode (see child_mode.h) through the
// platform's Env.
#pragma once

#include <cstdint>
#include <string>

#include "os/env.h"

namespace ostest {

// Null on failure. The mode travels in the environment, which the child inherits.
os::Handle LaunchChild(os::Env* env, const std::string& mode, std::uint32_t* pid = nullptr);

// Bounded wait for tests: every wait in these tests ends within this.
constexpr std::uint32_t kWaitLimitMs = 20000;

}  // namespace ostest
