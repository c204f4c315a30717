// The one `--name=VALUE` argument a test binary takes besides GoogleTest's own (which
// InitGoogleTest has removed from argv by then).
#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// Sets *value from the last "<prefix>VALUE" argument; false (and a message on stderr) when an
// argument is anything else.
inline bool ReadFlag(int argc, char** argv, const std::string& prefix, std::string* value) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.compare(0, prefix.size(), prefix) != 0) {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return false;
    }
    *value = arg.substr(prefix.size());
  }
  return true;
}

}  // namespace testing_support
