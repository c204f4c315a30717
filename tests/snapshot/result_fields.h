// The result file a snapshot process wrote, as its key=value lines, for the end-to-end tests.
// Header-only.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "result_file.h"
#include "support/files.h"

namespace testing_support {

// dir/<gcid>.result's fields; none when it is missing.
inline std::map<std::string, std::string> ResultOf(const std::string& dir,
                                                   const std::string& gcid) {
  std::map<std::string, std::string> result;
  std::istringstream lines(FileBytes(dir + "/" + snapshot::ResultFileName(gcid)));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return result;
}

}  // namespace testing_support
