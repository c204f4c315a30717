// The result file a snapshot process wrote, read as examples/snaplib.lua reads it, for the
// end-to-end tests. Header-only.
#pragma once

#include <map>
#include <regex>
#include <string>

#include "outcome/result_file.h"
#include "support/files.h"

namespace testing_support {

// A value as it was before the result file escaped it: \\, \n, \r, \u0085, \u2028 and \u2029
// undone, any other backslash kept.
inline std::string Unescaped(const std::string& value) {
  static const std::map<std::string, std::string> escapes = {{"\\\\", "\\"},
                                                             {"\\n", "\n"},
                                                             {"\\r", "\r"},
                                                             {"\\u0085", "\xC2\x85"},
                                                             {"\\u2028", "\xE2\x80\xA8"},
                                                             {"\\u2029", "\xE2\x80\xA9"}};
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    bool matched = false;
    if (value[i] == '\\') {
      for (const auto& [escape, text] : escapes) {
        if (value.compare(i, escape.size(), escape) == 0) {
          out += text;
          i += escape.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += value[i++];
  }
  return out;
}

// A result file's text as its keys' unescaped values, line by line as Lua's
// gmatch("([^=\n]+)=([^\n]*)") finds them.
inline std::map<std::string, std::string> ResultFields(const std::string& text) {
  std::map<std::string, std::string> result;
  static const std::regex field("([^=\n]+)=([^\n]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), field), end; it != end; ++it)
    result[(*it)[1]] = Unescaped((*it)[2]);
  return result;
}

// dir/<gcid>.result's fields; none when it is missing.
inline std::map<std::string, std::string> ResultOf(const std::string& dir,
                                                   const std::string& gcid) {
  return ResultFields(FileBytes(dir + "/" + snapshot::ResultFileName(gcid)));
}

}  // namespace testing_support
