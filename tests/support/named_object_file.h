// Where the POSIX backend keeps a named object, so that tests can remove, replace or inspect
// the file behind it. Header-only, so that the support library needs no test framework.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/posix/named_object_path.h"

namespace testing_support {

// The file of the named object name; the test fails when the backend gives none.
inline std::string NamedObjectFile(const std::u16string& name) {
  std::string path;
  EXPECT_TRUE(os::NamedObjectPath(name.c_str(), &path));
  return path;
}

// Puts a file of size bytes and mode in the place of the named object name, as a squatter
// would: its descriptor, or -1 when something is there already or it cannot be made so.
inline int SquatNamedObject(const std::u16string& name, off_t size, mode_t mode) {
  const int fd = open(NamedObjectFile(name).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) return -1;
  if (fchmod(fd, mode) != 0 || (size > 0 && ftruncate(fd, size) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testing_support
