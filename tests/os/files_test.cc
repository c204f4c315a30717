// The host executable's path, path joining, file existence and the Env's UTF-8 conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/env.h"

namespace ostest {
namespace {

using os::Env;

// Cases are written with '/', which becomes the platform's separator.
std::string Native(std::string s) {
  for (char& c : s)
    if (c == '/') c = os::kPathSeparator;
  return s;
}

TEST(PathAppendTest, JoinsWithOneSeparator) {
  const struct {
    const char* path;
    const char* more;
    const char* expected;
  } cases[] = {
      {"dir", "Snapshot", "dir/Snapshot"},
      {"dir/", "Snapshot", "dir/Snapshot"},
      {"dir", "/Snapshot", "dir/Snapshot"},
      {"dir/", "/Snapshot", "dir/Snapshot"},
      {"a/b", "c/d", "a/b/c/d"},
      {"dir", "", "dir"},
  };
  Env* env = Env::Default();
  for (const auto& c : cases) {
    char path[os::kMaxPath] = {};
    std::strcpy(path, Native(c.path).c_str());
    EXPECT_TRUE(env->PathAppend(path, Native(c.more).c_str())) << c.path << " + " << c.more;
    EXPECT_EQ(std::string(path), Native(c.expected)) << c.path << " + " << c.more;
  }
}

TEST(PathAppendTest, ResultMustFitMaxPath) {
  Env* env = Env::Default();
  const std::string dir(200, 'd');
  // 200 + 1 + 58 = 259 bytes and the NUL: exactly fits.
  char path[os::kMaxPath] = {};
  std::strcpy(path, dir.c_str());
  EXPECT_TRUE(env->PathAppend(path, std::string(58, 'f').c_str()));
  EXPECT_EQ(std::strlen(path), 259u);
  // One more byte does not fit, and no bare directory is left to pass for the executable.
  std::strcpy(path, dir.c_str());
  EXPECT_FALSE(env->PathAppend(path, std::string(59, 'f').c_str()));
  EXPECT_STREQ(path, "");
}

TEST(HostExecutablePathTest, NamesThisTestBinary) {
  Env* env = Env::Default();
  char path[os::kMaxPath] = {};
  ASSERT_TRUE(env->GetHostExecutablePath(path, sizeof(path)));
  const std::string s(path);
  const std::string name = os::kPathSeparator == '/' ? "/os_test" : "\\os_test.exe";
  ASSERT_GE(s.size(), name.size());
  EXPECT_EQ(s.substr(s.size() - name.size()), name);
  EXPECT_TRUE(env->FileExists(path));

  char tiny[8] = {};
  EXPECT_FALSE(env->GetHostExecutablePath(tiny, sizeof(tiny))) << "a cut path is no path";
}

TEST(FileExistsTest, MissingFileDoesNotExistDirectoryDoes) {
  Env* env = Env::Default();
  EXPECT_FALSE(env->FileExists("no-such-file-q"));
  EXPECT_EQ(env->GetLastError(), os::kErrorFileNotFound);
  EXPECT_TRUE(env->FileExists("."));
}

TEST(Utf8ToUtf16Test, LengthsAndBuffersAsMultiByteToWideChar) {
  Env* env = Env::Default();
  char16_t out[8];
  // A negative length takes the string with its NUL.
  std::memset(out, 0x7F, sizeof(out));
  EXPECT_EQ(env->Utf8ToUtf16("a\xC3\xA4", -1, out, 8), 3);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], u'\u00E4');
  EXPECT_EQ(out[2], u'\0');
  // An explicit length takes just those bytes, NUL bytes included.
  EXPECT_EQ(env->Utf8ToUtf16("a\0b", 3, out, 8), 3);
  EXPECT_EQ(out[1], u'\0');
  EXPECT_EQ(out[2], u'b');
  // outUnits 0 asks for the size.
  EXPECT_EQ(env->Utf8ToUtf16("\xF0\x9F\x98\x80z", 5, nullptr, 0), 3);
  // A buffer too small fails with ERROR_INSUFFICIENT_BUFFER.
  env->SetLastError(0);
  EXPECT_EQ(env->Utf8ToUtf16("abcd", 4, out, 3), 0);
  EXPECT_EQ(env->GetLastError(), 122u);
  // Nothing to convert is an invalid parameter.
  env->SetLastError(0);
  EXPECT_EQ(env->Utf8ToUtf16("abcd", 0, out, 8), 0);
  EXPECT_EQ(env->GetLastError(), os::kErrorInvalidParameter);
}

}  // namespace
}  // namespace ostest
