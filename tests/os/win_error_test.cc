#include "os/posix/win_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace os {
namespace {

TEST(WinErrorFromErrno, KnownCausesGetTheirWindowsCodeOthersStayRecognisable) {
  const struct {
    int error;
    std::uint32_t expected;
  } cases[] = {
      {0, 0},      {ENOENT, 2},    {ENOTDIR, 3}, {EACCES, 5},
      {ENOMEM, 8}, {ENOEXEC, 193}, {EMFILE, 4},  {ELOOP, 0x20000000u | ELOOP},
  };
  for (const auto& c : cases) EXPECT_EQ(WinErrorFromErrno(c.error), c.expected) << c.error;
}

}  // namespace
}  // namespace os
