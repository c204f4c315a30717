#include "os/posix/win_error.h"

#include <gtest/gtest.h>

#include "os/types.h"

namespace os {
namespace {

// Which errno gives which Windows code is checked where a real call fails (files_test,
// named_objects_test, process tests); here only what holds for every errno.
TEST(WinErrorFromErrno, EveryErrnoIsAWindowsCodeOrReadsBackFromTheApplicationRange) {
  constexpr std::uint32_t kApplicationBit = 0x20000000u;
  constexpr std::uint32_t kLastSystemCode = 15999;
  EXPECT_EQ(WinErrorFromErrno(0), kErrorSuccess);
  for (int error = 1; error < 4096; ++error) {
    const std::uint32_t code = WinErrorFromErrno(error);
    if (code & kApplicationBit) {
      EXPECT_EQ(code, kApplicationBit | static_cast<std::uint32_t>(error)) << error;
    } else {
      EXPECT_NE(code, kErrorSuccess) << error;
      EXPECT_LE(code, kLastSystemCode) << error;
    }
  }
}

}  // namespace
}  // namespace os
