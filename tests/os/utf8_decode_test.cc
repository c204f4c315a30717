// The UTF-8 decoder against a table of the Windows results; on Windows the same table is also
// run through MultiByteToWideChar itself.
#include "os/utf8_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/env.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace os {
namespace {

constexpr char16_t R = 0xFFFD;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string expected;
  // Wine 8 gives fewer U+FFFD here: it folds a lead byte with its first continuation byte
  // when the pair cannot be well-formed (overlongs, surrogates, past U+10FFFF), and folds a
  // sequence cut short by the end of the input with everything after it.
  bool wineDiffers;
};

const DecodeCase kCases[] = {
    // Well-formed, at the edges of each length.
    {"ascii", "Az~\x7F", u"Az~\x7F", false},
    {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), false},
    {"2 bytes", "\xC2\x80\xDF\xBF", u"\u0080\u07FF", false},
    {"3 bytes", "\xE0\xA0\x80\xEF\xBF\xBF\xE6\x97\xA5", u"\u0800\uFFFF\u65E5", false},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF", false},
    {"first after surrogates", "\xEE\x80\x80", u"\uE000", false},
    {"4 bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF", false},
    {"emoji", "\xF0\x9F\x98\x80", u"\U0001F600", false},
    // Bytes that never start a sequence.
    {"lone continuation",
     "a\x80"
     "b",
     {u'a', R, u'b'},
     false},
    {"continuations", "\x82\xA0\x82\xA2", {R, R, R, R}, false},
    {"C0 C1", "\xC0\xC1", {R, R}, false},
    {"F5 to FF", "\xF5\xF8\xFC\xFE\xFF", {R, R, R, R, R}, false},
    {"5-byte form", "\xF8\xA3\xA3\xA3\xA3", {R, R, R, R, R}, false},
    // Overlong forms: the lead stands alone, each following byte is a lone continuation.
    {"overlong 2", "\xC0\xAF", {R, R}, false},
    {"overlong 2 NUL", "\xC0\x80", {R, R}, false},
    {"overlong 3", "\xE0\x80\xAF", {R, R, R}, true},
    {"overlong 3 max", "\xE0\x9F\xBF", {R, R, R}, true},
    {"overlong 4", "\xF0\x80\x80\xAF", {R, R, R, R}, true},
    {"overlong 4 max", "\xF0\x8F\xBF\xBF", {R, R, R, R}, true},
    // Surrogates encoded in UTF-8.
    {"high surrogate", "\xED\xA0\x80", {R, R, R}, true},
    {"low surrogate", "\xED\xBF\xBF", {R, R, R}, true},
    {"surrogate pair as CESU", "\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, true},
    // Beyond U+10FFFF.
    {"U+110000", "\xF4\x90\x80\x80", {R, R, R, R}, true},
    {"F7 BF BF BF", "\xF7\xBF\xBF\xBF", {R, R, R, R}, false},
    // Truncated: the lead and its fitting continuation bytes give one U+FFFD.
    {"cut 2 at end", "a\xC3", {u'a', R}, false},
    {"cut 3 at end", "a\xE2\x98", {u'a', R}, false},
    {"cut 4 at end", "a\xF0\x9F\x98", {u'a', R}, false},
    {"cut 3 then ascii", "\xE2\x98Z", {R, u'Z'}, false},
    {"cut 4 then ascii", "\xF0\x9F\x98Z", {R, u'Z'}, false},
    {"lead then lead", "\xE0\xC0", {R, R}, true},
    {"lead then space", "\xE0\x20\xC0", {R, u' ', R}, false},
    {"cut then valid", "\xF0\x9F\xC3\xA4", {R, u'\u00E4'}, false},
    {"cut then NUL", std::string("\xE2\x98\0", 3), std::u16string({R, u'\0'}), false},
    {"cut lead then ascii at end",
     "\xE6"
     "A",
     {R, u'A'},
     true},
    {"valid then extra continuation", "\xC3\xA4\x80", {u'\u00E4', R}, false},
};

std::u16string Decode(const std::string& bytes) {
  std::u16string out(bytes.size() * 2 + 2, u'\x7F7F');
  const std::size_t n = DecodeUtf8ToUtf16(bytes.data(), bytes.size(), &out[0], out.size());
  out.resize(n);
  return out;
}

TEST(Utf8DecodeTest, MatchesWindowsTable) {
  for (const DecodeCase& c : kCases) EXPECT_EQ(Decode(c.bytes), c.expected) << c.name;
}

TEST(Utf8DecodeTest, CountsAllButWritesOnlyWhatFits) {
  const std::string bytes = "ab\xF0\x9F\x98\x80";
  char16_t out[3] = {u'x', u'x', u'x'};
  EXPECT_EQ(DecodeUtf8ToUtf16(bytes.data(), bytes.size(), out, 3), 4u);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], u'b');
  EXPECT_EQ(out[2], char16_t{0xD83D});
  EXPECT_EQ(DecodeUtf8ToUtf16(bytes.data(), bytes.size(), nullptr, 0), 4u);
  EXPECT_EQ(DecodeUtf8ToUtf16("", 0, out, 3), 0u);
}

TEST(Utf8DecodeTest, NeverMoreUnitsThanBytes) {
  // Every one- and two-byte input and a sweep of three-byte inputs.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char bytes[3] = {static_cast<char>(a), static_cast<char>(b), '\x80'};
      for (std::size_t n = 1; n <= 3; ++n)
        ASSERT_LE(DecodeUtf8ToUtf16(bytes, n, nullptr, 0), n) << a << " " << b;
    }
  }
}

TEST(Utf8DecodeTest, EnvConversionAgreesWithTheTable) {
  // On POSIX this is the decoder itself; on Windows it is MultiByteToWideChar.
  bool underWine = false;
#if defined(_WIN32)
  underWine = ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#endif
  Env* env = Env::Default();
  for (const DecodeCase& c : kCases) {
    std::u16string out(c.bytes.size() + 1, u'\x7F7F');
    const int n = env->Utf8ToUtf16(c.bytes.data(), static_cast<int>(c.bytes.size()), &out[0],
                                   static_cast<int>(out.size()));
    ASSERT_GE(n, 0);
    out.resize(static_cast<std::size_t>(n));
    if (underWine && c.wineDiffers) {
      if (out != c.expected)
        std::printf("note: Wine differs from Windows for \"%s\" (%d units)\n", c.name, n);
      continue;
    }
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace os
