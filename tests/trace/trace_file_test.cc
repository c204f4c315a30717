#include "trace_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "record_text.h"
#include "trace/EtwLogger.h"

namespace {

std::vector<std::uint8_t> Record(std::uint8_t level, const std::u16string& text) {
  std::vector<std::uint8_t> r(82 + 2 * text.size(), 0);
  trace::WriteFixedPart(r.data(), static_cast<std::uint16_t>(r.size()), 20, level,
                        trace::kEventClassGuid, trace::kControlGuid, {2024, 3, 5, 7, 8, 9, 10, 11});
  for (std::size_t i = 0; i < text.size(); ++i) trace::StoreU16(&r[80 + 2 * i], text[i]);
  return r;
}

std::vector<std::uint8_t> File(const std::vector<std::vector<std::uint8_t>>& records) {
  std::vector<std::uint8_t> f(snaptrace::kFileMagic, snaptrace::kFileMagic + 8);
  for (const auto& r : records) f.insert(f.end(), r.begin(), r.end());
  return f;
}

// Hands out bytes at most `piece` at a time, as a pipe or a slow file would.
snaptrace::ReadBytes Pieces(const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  auto at = std::make_shared<std::size_t>(0);
  return [&bytes, piece, at](std::uint8_t* buffer, std::size_t size) {
    const std::size_t n = std::min({size, piece, bytes.size() - *at});
    std::copy_n(bytes.begin() + static_cast<long>(*at), n, buffer);
    *at += n;
    return static_cast<long>(n);
  };
}

TEST(TraceFile, StopsAtTheFirstRecordThatIsNotWhole) {
  const auto a = Record(2, u"a");   // 84 bytes
  const auto b = Record(3, u"bc");  // 86 bytes
  auto full = File({a, b});
  auto tiny = Record(2, u"");
  trace::StoreU16(tiny.data(), 40);  // a Size below the fixed part
  // A type 21 record as long as the log call makes one, and a head claiming one byte more.
  std::vector<std::uint8_t> largest(trace::kLargestRecordSize, 0);
  const auto textBytes = static_cast<std::uint16_t>(trace::kLargestRecordSize - 82);
  trace::WriteFixedPart(largest.data(), static_cast<std::uint16_t>(largest.size()), 21, 2,
                        trace::kEventClassGuid, trace::kControlGuid, {});
  trace::StoreU16(&largest[80], textBytes);
  for (std::size_t i = 82; i + 2 < largest.size(); i += 2) largest[i] = 'z';
  auto huge = largest;
  trace::StoreU16(huge.data(), static_cast<std::uint16_t>(trace::kLargestRecordSize + 1));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    snaptrace::FileEnd end;
    std::size_t offset;
    std::size_t records;
  };
  const Case cases[] = {
      {"complete", full, snaptrace::FileEnd::kComplete, 8 + 84 + 86, 2},
      {"magic only", File({}), snaptrace::FileEnd::kComplete, 8, 0},
      {"cut inside the second",
       {full.begin(), full.end() - 1},
       snaptrace::FileEnd::kTruncated,
       8 + 84,
       1},
      {"one byte of a size",
       {full.begin(), full.begin() + 8 + 84 + 1},
       snaptrace::FileEnd::kTruncated,
       8 + 84,
       1},
      {"size below the fixed part", File({a, tiny}), snaptrace::FileEnd::kCorrupt, 8 + 84, 1},
      {"size above the largest record", File({a, huge}), snaptrace::FileEnd::kOversized, 8 + 84, 1},
      {"the largest record", File({a, largest}), snaptrace::FileEnd::kComplete,
       8 + 84 + trace::kLargestRecordSize, 2},
      {"not our file",
       {'Q', 'V', 'T', 'R', 'A', 'C', 'E', '2'},
       snaptrace::FileEnd::kBadMagic,
       0,
       0},
      {"empty", {}, snaptrace::FileEnd::kBadMagic, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const snaptrace::FileResult result = snaptrace::ReadTraceFile(
        Pieces(c.bytes, 7),
        [&](const trace::DecodedRecord& r) { lines.push_back(snaptrace::RecordLine(r)); });
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.offset, c.offset);
    EXPECT_EQ(result.records, c.records);
    EXPECT_EQ(lines.size(), c.records);
  }
}

TEST(RecordText, LineHasTheRecordsTimeLevelNameAndUtf8Text) {
  const auto r = Record(3, u"[Quorvane] \u4efb\u52a1 \U0001F600 \xD800!");
  trace::DecodedRecord d{};
  ASSERT_TRUE(trace::DecodeRecord(r.data(), r.size(), &d));
  EXPECT_EQ(snaptrace::RecordLine(d),
            "2024-03-07 08:09:10.011 WARNING [Quorvane] \xE4\xBB\xBB\xE5\x8A\xA1 "
            "\xF0\x9F\x98\x80 \xEF\xBF\xBD!\n");
}

TEST(RecordText, ControlCharactersAreShownEscaped) {
  struct Case {
    std::u16string text;
    std::string shown;
  } cases[] = {
      {u"url\n2024-01-01 00:00:00.000 ERROR forged", "url\\n2024-01-01 00:00:00.000 ERROR forged"},
      {u"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {u"a\rb\tc", "a\\rb\\tc"},
      {u"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {u"\u0085\u009b31m", "\\u0085\\u009b31m"},
      {u"\u00a0\u00e9 \\path", "\xC2\xA0\xC3\xA9 \\path"},  // printable, backslash as is
  };
  for (const Case& c : cases) {
    const auto r = Record(2, c.text);
    trace::DecodedRecord d{};
    ASSERT_TRUE(trace::DecodeRecord(r.data(), r.size(), &d));
    EXPECT_EQ(snaptrace::RecordLine(d), "2024-03-07 08:09:10.011 ERROR " + c.shown + "\n");
  }
}

TEST(RecordText, LevelNames) {
  EXPECT_EQ(snaptrace::LevelName(1), "CRITICAL");
  EXPECT_EQ(snaptrace::LevelName(2), "ERROR");
  EXPECT_EQ(snaptrace::LevelName(3), "WARNING");
  EXPECT_EQ(snaptrace::LevelName(4), "INFORMATION");
  EXPECT_EQ(snaptrace::LevelName(5), "VERBOSE");
  EXPECT_EQ(snaptrace::LevelName(0), "LEVEL0");
  EXPECT_EQ(snaptrace::LevelName(200), "LEVEL200");
}

}  // namespace
