#include "os/utf8_decode.h"

#include <cstdint>

namespace os {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Sink that counts every unit and stores those that fit.
class Utf16Sink {
 public:
  Utf16Sink(char16_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  void Put(char16_t unit) {
    if (count_ < capacity_) out_[count_] = unit;
    ++count_;
  }
  void PutCodePoint(std::uint32_t cp) {
    if (cp < 0x10000) {
      Put(static_cast<char16_t>(cp));
      return;
    }
    cp -= 0x10000;
    Put(static_cast<char16_t>(0xD800 + (cp >> 10)));
    Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
  std::size_t count() const { return count_; }

 private:
  char16_t* out_;
  std::size_t capacity_;
  std::size_t count_ = 0;
};

// Length of the sequence a lead byte starts (0 if it starts none) and the range its first
// continuation byte must fall in; later continuation bytes are always 80..BF.
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

Lead ClassifyLead(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // below A0 would be overlong
  if (b == 0xED) return {3, 0x80, 0x9F};  // A0 and above would encode a surrogate
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // below 90 would be overlong
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // 90 and above would pass U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::size_t DecodeUtf8ToUtf16(const char* bytes, std::size_t length, char16_t* out,
                              std::size_t outUnits) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  Utf16Sink sink(out, out ? outUnits : 0);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      sink.Put(b0);
      ++i;
      continue;
    }
    const Lead lead = ClassifyLead(b0);
    if (lead.length == 0) {
      sink.Put(kReplacement);
      ++i;
      continue;
    }
    std::uint32_t cp = b0 & (0x7F >> lead.length);
    int taken = 1;
    while (taken < lead.length && i + taken < length) {
      const unsigned char b = s[i + taken];
      const unsigned char low = taken == 1 ? lead.low : 0x80;
      const unsigned char high = taken == 1 ? lead.high : 0xBF;
      if (b < low || b > high) break;
      cp = (cp << 6) | (b & 0x3F);
      ++taken;
    }
    i += taken;
    if (taken < lead.length) {
      sink.Put(kReplacement);  // the lead and its fitting continuation bytes
    } else {
      sink.PutCodePoint(cp);
    }
  }
  return sink.count();
}

}  // namespace os
