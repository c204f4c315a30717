// Where the POSIX backend keeps a named object, so that tests can remove, replace or inspect
// the file behind it.
#pragma once

#include <string>

namespace testing_support {

// The file of the named object name; the test fails when the backend gives none.
std::string NamedObjectFile(const std::u16string& name);

}  // namespace testing_support
