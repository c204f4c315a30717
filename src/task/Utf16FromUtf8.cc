#include "task/Utf16FromUtf8.h"

#include <vector>

namespace task {

std::u16string Utf16FromUtf8(os::Env* env, const char* bytes, std::size_t length) {
  if (!bytes || length == 0) return {};
  // UTF-8 never needs more UTF-16 units than it has bytes.
  std::vector<char16_t> units(length + 1, u'\0');
  const int written =
      env->Utf8ToUtf16(bytes, static_cast<int>(length), units.data(), static_cast<int>(length + 1));
  if (written <= 0) return {};
  return std::u16string(units.data(), static_cast<std::size_t>(written));
}

}  // namespace task
