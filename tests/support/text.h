// Text helpers of the tests.
#pragma once

#include <string>

namespace testing_support {

// ASCII text as UTF-16, for names and expected lines.
inline std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// How many times needle stands in text, overlapping ones counted.
inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace testing_support
