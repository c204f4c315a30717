#include "trace/utf16_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using trace::FormatArg;

struct FormatCase {
  const char* name;
  const char16_t* format;
  std::vector<FormatArg> args;
  std::u16string expected;
};

const FormatCase kCases[] = {
    {"plain", u"[Quorvane] abc", {}, u"[Quorvane] abc"},
    {"text", u"<%s>", {FormatArg(u"gcid\u4e2d")}, u"<gcid\u4e2d>"},
    {"empty text", u"<%s>", {FormatArg(u"")}, u"<>"},
    {"signed", u"%d", {FormatArg(std::int32_t{-42})}, u"-42"},
    {"zero", u"%d %u %x", {FormatArg(0), FormatArg(0u), FormatArg(0u)}, u"0 0 0"},
    {"INT_MIN", u"%d", {FormatArg(std::int32_t{INT_MIN})}, u"-2147483648"},
    {"INT_MAX", u"%d", {FormatArg(std::int32_t{INT_MAX})}, u"2147483647"},
    {"unsigned max", u"%u", {FormatArg(0xffffffffu)}, u"4294967295"},
    {"hex max", u"%x", {FormatArg(0xffffffffu)}, u"ffffffff"},
    {"hex lower", u"%x", {FormatArg(0xABCDEFu)}, u"abcdef"},
    {"negative as unsigned", u"%u %x", {FormatArg(-1), FormatArg(-2)}, u"4294967295 fffffffe"},
    {"percent", u"100%%", {}, u"100%"},
    {"mixed",
     u"[%s - %s - %u] %s",
     {FormatArg(u".\\MainEntry"), FormatArg(u"MainEntry::Stop"), FormatArg(123u),
      FormatArg(u"[Quorvane] x")},
     u"[.\\MainEntry - MainEntry::Stop - 123] [Quorvane] x"},
    {"missing argument writes nothing", u"a%db%s", {FormatArg(1)}, u"a1b"},
    {"null text", u"%s", {FormatArg(static_cast<const char16_t*>(nullptr))}, u"(null)"},
    {"text for a number", u"%d", {FormatArg(u"x")}, u"(null)"},
    {"unknown conversion kept", u"%q%", {}, u"%q"},
    {"surrogate pair passes", u"%s", {FormatArg(u"\U0001F600")}, u"\U0001F600"},
};

TEST(Utf16Format, CountEqualsWrittenAndContentIsExact) {
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t counted =
        trace::FormatUtf16(nullptr, 0, c.format, c.args.data(), c.args.size());
    EXPECT_EQ(counted, c.expected.size());
    std::vector<char16_t> out(counted + 1, u'#');
    const std::size_t written =
        trace::FormatUtf16(out.data(), out.size(), c.format, c.args.data(), c.args.size());
    EXPECT_EQ(written, counted);
    EXPECT_EQ(std::u16string(out.data()), c.expected);
    EXPECT_EQ(out[counted], 0);
  }
}

TEST(Utf16Format, ShortCapacityTruncatesTerminatesAndStillCountsAll) {
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t capacity = 1; capacity <= c.expected.size(); ++capacity) {
      std::vector<char16_t> out(capacity + 1, u'#');
      const std::size_t n =
          trace::FormatUtf16(out.data(), capacity, c.format, c.args.data(), c.args.size());
      EXPECT_EQ(n, c.expected.size());
      EXPECT_EQ(std::u16string(out.data()), c.expected.substr(0, capacity - 1));
      EXPECT_EQ(out[capacity], u'#') << "wrote past capacity " << capacity;
    }
  }
}

TEST(Utf16Format, VariadicFormMatchesArgumentList) {
  char16_t out[64];
  const std::size_t n = trace::Format(out, 64, u"%s=%d/%u/%x", u"k", -7, 7u, 255u);
  EXPECT_EQ(std::u16string(out), u"k=-7/7/ff");
  EXPECT_EQ(n, 9u);
}

TEST(Utf16Format, LengthOfText) {
  EXPECT_EQ(trace::Utf16Length(u""), 0u);
  EXPECT_EQ(trace::Utf16Length(u"[Quorvane] "), 11u);
}

}  // namespace
