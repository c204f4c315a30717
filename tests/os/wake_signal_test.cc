// Wake-up signals through the platform's Env: unset until set, then set for good, and a set
// wakes a thread waiting on one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "child_launch.h"
#include "os/env.h"

namespace ostest {
namespace {

TEST(WakeSignalTest, AWaitEndsWhenTheSignalIsSetAndItStaysSet) {
  os::Env* env = os::Env::Default();
  const os::Handle signal = env->CreateSignal();
  ASSERT_NE(signal, nullptr);
  EXPECT_EQ(env->WaitSignal(signal, 0), os::kWaitTimeout);
  EXPECT_EQ(env->WaitSignal(signal, 20), os::kWaitTimeout);
  std::atomic<bool> waiting{false};
  std::uint32_t woken = 0;
  std::thread waiter([&] {
    waiting = true;
    woken = env->WaitSignal(signal, kWaitLimitMs);
  });
  while (!waiting) std::this_thread::yield();
  env->SetSignal(signal);
  waiter.join();
  EXPECT_EQ(woken, os::kWaitObject0) << "woken by the set, not by the time-out";
  EXPECT_EQ(env->WaitSignal(signal, 0), os::kWaitObject0) << "manual reset";
  env->CloseSignal(signal);
}

TEST(WakeSignalTest, SignalsAreIndependent) {
  os::Env* env = os::Env::Default();
  const os::Handle a = env->CreateSignal();
  const os::Handle b = env->CreateSignal();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  env->SetSignal(a);
  EXPECT_EQ(env->WaitSignal(b, 0), os::kWaitTimeout);
  env->CloseSignal(a);
  env->CloseSignal(b);
}

TEST(WakeSignalTest, EmptyHandleFails) {
  os::Env* env = os::Env::Default();
  EXPECT_EQ(env->WaitSignal(nullptr, 0), os::kWaitFailed);
  env->SetSignal(nullptr);
  env->CloseSignal(nullptr);
}

}  // namespace
}  // namespace ostest
