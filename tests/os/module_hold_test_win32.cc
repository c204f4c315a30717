// A module is not unloaded under a thread it started: the thread holds it until it has left
// the module's code, and the unload happens then.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "child_launch.h"

namespace ostest {
namespace {

bool Loaded(const char* name) { return ::GetModuleHandleA(name) != nullptr; }

TEST(ModuleHoldTest, AThreadKeepsItsModuleLoadedUntilItHasLeft) {
  const std::string path = std::string("Z:") + QUORVANE_HELD_MODULE;
  HMODULE module = ::LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr) << ::GetLastError();
  auto start = reinterpret_cast<void* (*)(void*)>(
      reinterpret_cast<void*>(::GetProcAddress(module, "StartHeldThread")));
  ASSERT_NE(start, nullptr);
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = static_cast<HANDLE>(start(stop));
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(::FreeLibrary(module));
  EXPECT_TRUE(Loaded(QUORVANE_HELD_MODULE_NAME)) << "unloaded under its running thread";
  ::SetEvent(stop);
  EXPECT_EQ(::WaitForSingleObject(thread, kWaitLimitMs), WAIT_OBJECT_0);
  EXPECT_FALSE(Loaded(QUORVANE_HELD_MODULE_NAME)) << "the thread's leaving unloads it";
  ::CloseHandle(thread);
  ::CloseHandle(stop);
}

}  // namespace
}  // namespace ostest
