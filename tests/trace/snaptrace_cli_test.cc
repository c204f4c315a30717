// snaptrace's command line: help, and one line on stderr with exit code 2 for bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "session_support.h"

namespace tracetest {
namespace {

TEST(SnaptraceCli, BadInputGivesOneLineAndExitCodeTwo) {
  const std::string notOurs = "/tmp/quorvane-cli-test-" + std::to_string(getpid());
  std::ofstream(notOurs) << "hello";
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"-x"},
      {"--level", "0"},
      {"--level", "256"},
      {"--level", "1000"},
      {"--level", "abc"},
      {"--level", "-1"},
      {"--level=3x"},
      {"--level"},
      {"--level", "2", "--level", "3"},
      {"--save"},
      {"--save", "/nonexistent-dir/trace.bin"},
      {"extra"},
      {"decode"},
      {"decode", "a", "b"},
      {"decode", "/nonexistent-dir/trace.bin"},
      {"decode", "/tmp"},
      {"decode", notOurs},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    TestProcess p;
    ASSERT_TRUE(p.StartPiped(SnaptracePath(), args));
    EXPECT_EQ(p.Wait(kTimeoutMs), 2);
    EXPECT_EQ(CountOf(p.err(), "\n"), 1) << p.err();
    EXPECT_EQ(p.err().rfind("snaptrace: ", 0), 0u) << p.err();
    EXPECT_EQ(p.out(), "");
  }
  unlink(notOurs.c_str());
}

// decode reads a record at a time: an endless input and a head claiming more than any record
// end it at once, without waiting for the end of the input.
TEST(SnaptraceCli, DecodeReadsInBoundedPieces) {
  {
    TestProcess p;
    ASSERT_TRUE(p.StartPiped(SnaptracePath(), {"decode", "/dev/zero"}));
    EXPECT_EQ(p.Wait(kTimeoutMs), 2);
    EXPECT_EQ(p.err(), "snaptrace: /dev/zero is not a snaptrace file\n");
  }
  TestProcess p;
  ASSERT_TRUE(p.StartPiped(SnaptracePath(), {"decode", "/dev/stdin"}));
  // The magic, then a head of 65535 bytes; the input stays open.
  ASSERT_TRUE(p.Write(std::string("QVTRACE1\xff\xff", 10)));
  EXPECT_EQ(p.Wait(kTimeoutMs), 1);
  EXPECT_EQ(CountOf(p.err(), "\n"), 1) << p.err();
  EXPECT_NE(p.err().find("more than the largest record (61520 bytes) at byte offset 8"),
            std::string::npos)
      << p.err();
  EXPECT_EQ(p.out(), "");
}

TEST(SnaptraceCli, HelpExplainsEveryMode) {
  for (const char* flag : {"--help", "-h"}) {
    TestProcess p;
    ASSERT_TRUE(p.StartPiped(SnaptracePath(), {flag}));
    EXPECT_EQ(p.Wait(kTimeoutMs), 0);
    for (const char* needle : {"--level N", "--save FILE", "decode FILE", "Default 5", "QVTRACE1",
                               "byte offset", "Exit codes", "SIGTERM"})
      EXPECT_NE(p.out().find(needle), std::string::npos) << needle;
    EXPECT_EQ(p.err(), "");
  }
}

}  // namespace
}  // namespace tracetest
