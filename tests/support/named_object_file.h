// Where the POSIX backend keeps a named object, so that tests can remove, replace or inspect
// the file behind it. Header-only, so that the support library needs no test framework.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "os/posix/named_object_path.h"

namespace testing_support {

// The file of the named object name; the test fails when the backend gives none.
inline std::string NamedObjectFile(const std::u16string& name) {
  std::string path;
  EXPECT_TRUE(os::NamedObjectPath(name.c_str(), &path));
  return path;
}

}  // namespace testing_support
