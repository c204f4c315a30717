// A result file beside the stills, read back as its key=value lines, for the end-to-end tests
// of the snapshot process. Header-only.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "support/files.h"

namespace testing_support {

// dir/<gcid>.result as its keys' values; empty if there is none.
inline std::map<std::string, std::string> ResultLines(const std::string& dir,
                                                      const std::string& gcid) {
  std::map<std::string, std::string> result;
  std::istringstream lines(FileBytes(dir + "/" + gcid + ".result"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return result;
}

}  // namespace testing_support
