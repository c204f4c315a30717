#include "trace/trace_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The two GUIDs in their 16-byte record layout, written out by hand.
const std::uint8_t kEventClassBytes[16] = {0xBC, 0x5C, 0x5E, 0x6E, 0xCF, 0x8A, 0xA6, 0x4F,
                                           0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B};
const std::uint8_t kControlBytes[16] = {0x8A, 0xE7, 0x1A, 0xBE, 0x93, 0x58, 0xB2, 0x48,
                                        0xBC, 0x80, 0x65, 0x38, 0xBB, 0xB4, 0x99, 0xDB};

TEST(TraceRecord, FixedPartByteForByte) {
  std::vector<std::uint8_t> record(100, 0);
  const os::SystemTime t = {2024, 12, 2, 31, 23, 59, 58, 999};
  trace::WriteFixedPart(record.data(), 0x1234, 21, 3, trace::kEventClassGuid, trace::kControlGuid,
                        t);
  std::vector<std::uint8_t> expected(100, 0);
  expected[0] = 0x34;
  expected[1] = 0x12;
  expected[4] = 21;
  expected[5] = 3;
  for (int i = 0; i < 16; ++i) expected[24 + i] = kEventClassBytes[i];
  expected[46] = 0x02;  // 0x20000 at 44
  for (int i = 0; i < 16; ++i) expected[48 + i] = kControlBytes[i];
  const std::uint16_t fields[8] = {2024, 12, 2, 31, 23, 59, 58, 999};
  for (int i = 0; i < 8; ++i) {
    expected[64 + 2 * i] = static_cast<std::uint8_t>(fields[i]);
    expected[65 + 2 * i] = static_cast<std::uint8_t>(fields[i] >> 8);
  }
  EXPECT_EQ(record, expected);
}

std::vector<std::uint8_t> ShortRecord(const std::u16string& text) {
  std::vector<std::uint8_t> r(82 + 2 * text.size(), 0);
  trace::WriteFixedPart(r.data(), static_cast<std::uint16_t>(r.size()), 20, 2,
                        trace::kEventClassGuid, trace::kControlGuid, {});
  for (std::size_t i = 0; i < text.size(); ++i) trace::StoreU16(&r[80 + 2 * i], text[i]);
  return r;
}

std::vector<std::uint8_t> LongRecord(const std::u16string& text) {
  const std::size_t b = 2 * (text.size() + 1);
  std::vector<std::uint8_t> r(82 + b, 0);
  trace::WriteFixedPart(r.data(), static_cast<std::uint16_t>(r.size()), 21, 4,
                        trace::kEventClassGuid, trace::kControlGuid, {});
  trace::StoreU16(&r[80], static_cast<std::uint16_t>(b));
  for (std::size_t i = 0; i < text.size(); ++i) trace::StoreU16(&r[82 + 2 * i], text[i]);
  return r;
}

std::u16string TextOf(const trace::DecodedRecord& d) {
  std::u16string s;
  for (std::size_t i = 0; i < d.textUnits; ++i)
    s += static_cast<char16_t>(trace::LoadU16(d.text + 2 * i));
  return s;
}

TEST(TraceRecord, DecodesBothTypes) {
  for (const auto& record : {ShortRecord(u"abc"), LongRecord(u"abcd"), ShortRecord(u"")}) {
    trace::DecodedRecord d{};
    ASSERT_TRUE(trace::DecodeRecord(record.data(), record.size(), &d));
    EXPECT_EQ(d.type == 20 ? TextOf(d).size() * 2 + 82 : TextOf(d).size() * 2 + 84, record.size());
  }
  trace::DecodedRecord d{};
  const auto longRecord = LongRecord(u"xyz");
  ASSERT_TRUE(trace::DecodeRecord(longRecord.data(), longRecord.size(), &d));
  EXPECT_EQ(d.type, 21);
  EXPECT_EQ(d.level, 4);
  EXPECT_EQ(TextOf(d), u"xyz");
}

TEST(TraceRecord, RejectsWhatIsNotAWholeRecord) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t length;
  };
  auto shortRecord = ShortRecord(u"abc");
  auto wrongType = shortRecord;
  wrongType[4] = 22;
  auto noNul = shortRecord;
  noNul[noNul.size() - 2] = 'x';
  auto badCount = LongRecord(u"abc");
  trace::StoreU16(&badCount[80], 6);
  auto oddCount = LongRecord(u"abc");
  trace::StoreU16(&oddCount[80], 7);
  const Case cases[] = {
      {"shorter than its size", shortRecord, shortRecord.size() - 1},
      {"below the fixed part", shortRecord, 81},
      {"unknown type", wrongType, wrongType.size()},
      {"no terminating NUL", noNul, noNul.size()},
      {"count disagrees with size", badCount, badCount.size()},
      {"odd count", oddCount, oddCount.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace::DecodedRecord d{};
    EXPECT_FALSE(trace::DecodeRecord(c.bytes.data(), c.length, &d));
  }
}

}  // namespace
