/*
 * Asks the POSIX backend for a named object's path; a refusal fails the test but path is still
 * returned.
 */
#include "support/named_object_file.h"

#include <gtest/gtest.h>

#include "os/posix/named_object_path.h"

namespace testing_support {

std::string NamedObjectFile(const std::u16string& name) {
  std::string path;
  EXPECT_TRUE(os::NamedObjectPath(name.c_str(), &path));
  return path;
}

}  // namespace testing_support
