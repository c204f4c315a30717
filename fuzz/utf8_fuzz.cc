// libFuzzer target: the UTF-8 to UTF-16 decoder. Whatever the bytes, the count it gives needs
// no more units than there are bytes, is the same whatever room it is given, the units it
// writes are a prefix of the whole, every unit pairs up (no lone surrogate), and decoding its
// own output again as UTF-8 changes nothing; input without U+FFFD comes back byte for byte.
// Build and run: fuzz/run.sh [SECONDS]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/utf8_decode.h"
#include "os/utf8_encode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::size_t units = os::DecodeUtf8ToUtf16(bytes, size, nullptr, 0);
  Check(units <= size);
  std::vector<char16_t> whole(units + 1, u'#');
  Check(os::DecodeUtf8ToUtf16(bytes, size, whole.data(), units) == units);
  Check(whole[units] == u'#');
  // Less room: the same count, a prefix of the same units, nothing past the room.
  const std::size_t room = size ? data[0] % (units + 1) : 0;
  std::vector<char16_t> part(room + 1, u'#');
  Check(os::DecodeUtf8ToUtf16(bytes, size, part.data(), room) == units);
  Check(std::memcmp(part.data(), whole.data(), room * sizeof(char16_t)) == 0);
  Check(part[room] == u'#');

  std::string again;
  Check(os::AppendUtf16AsUtf8(whole.data(), units, &again));  // no lone surrogate
  std::vector<char16_t> twice(units + 1);
  Check(os::DecodeUtf8ToUtf16(again.data(), again.size(), twice.data(), units + 1) == units);
  Check(std::memcmp(twice.data(), whole.data(), units * sizeof(char16_t)) == 0);
  bool replaced = false;
  for (std::size_t i = 0; i < units; ++i) replaced |= whole[i] == 0xFFFD;
  if (!replaced) Check(again == std::string(bytes, size));
  return 0;
}
