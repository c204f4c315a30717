// Threads through the platform's Env: wait results, and a closed handle lets its thread run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child_launch.h"
#include "os/env.h"

namespace ostest {
namespace {

using os::Env;
using os::Handle;

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
};

unsigned OS_CALLBACK WaitAtGate(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  gate->runs.fetch_add(1);
  while (!gate->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate->finished.store(true);
  return 0;
}

bool Eventually(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadTest, WaitTimesOutWhileRunningAndSucceedsOnceEnded) {
  Env* env = Env::Default();
  Gate gate;
  Handle h = env->StartThread(WaitAtGate, &gate);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(env->WaitThread(h, 0), os::kWaitTimeout);
  EXPECT_EQ(env->WaitThread(h, 30), os::kWaitTimeout);
  gate.open.store(true);
  EXPECT_EQ(env->WaitThread(h, kWaitLimitMs), os::kWaitObject0);
  EXPECT_TRUE(gate.finished.load());
  EXPECT_EQ(env->WaitThread(h, 0), os::kWaitObject0) << "an ended thread stays signalled";
  EXPECT_EQ(gate.runs.load(), 1);
  env->CloseThread(h);
}

TEST(ThreadTest, ClosedHandleLetsTheThreadRunOn) {
  Env* env = Env::Default();
  Gate gate;
  Handle h = env->StartThread(WaitAtGate, &gate);
  ASSERT_NE(h, nullptr);
  env->CloseThread(h);
  gate.open.store(true);
  EXPECT_TRUE(Eventually(gate.finished));
}

TEST(ThreadTest, EmptyHandleFails) {
  Env* env = Env::Default();
  EXPECT_EQ(env->WaitThread(nullptr, 0), os::kWaitFailed);
  env->CloseThread(nullptr);
}

TEST(ThreadTest, ManyStartsAndCloses) {
  Env* env = Env::Default();
  Gate gates[200];
  for (int i = 0; i < 200; ++i) {
    gates[i].open.store(i % 2 == 0);  // half end before their handle closes, half after
    Handle h = env->StartThread(WaitAtGate, &gates[i]);
    ASSERT_NE(h, nullptr) << i;
    if (i % 4 == 0) {
      EXPECT_EQ(env->WaitThread(h, kWaitLimitMs), os::kWaitObject0);
    }
    env->CloseThread(h);
  }
  for (Gate& g : gates) g.open.store(true);
  for (Gate& g : gates) EXPECT_TRUE(Eventually(g.finished));  // their last touch of a gate
}

}  // namespace
}  // namespace ostest
