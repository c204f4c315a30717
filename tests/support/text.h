// Text helpers of the tests.
#pragma once

#include <string>

namespace testing_support {

// ASCII text as UTF-16, for names and expected lines.
inline std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace testing_support
