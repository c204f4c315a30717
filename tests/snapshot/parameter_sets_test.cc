// What real encoders' parameter sets say, as MP4 (avcC, hvcC) and MPEG-TS (Annex B) carry
// them, and nothing made up from damaged ones.
#include "parameter_sets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace snapshot {
namespace {

std::vector<std::uint8_t> Hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// x264's records: 2160p High 5.1 at veryfast (its VUI has an emulation prevention byte), and
// Baseline with ref=2 and ref=1.
const char kHigh2160p[] =
    "01640033ffe1001a67640033acd9403c0043ec0440000003004000000c83c60c658001000468ef8fcbfdf8f800";
const char kBaselineRef2[] =
    "0142c00affe100166742c00adb109b011000000300100000030320f1226e01000568ca83cb20";
const char kBaselineRef1[] =
    "0142c00affe100166742c00ada109b011000000300100000030320f1226a01000568ce0f2c80";

// The same parameter sets between start codes.
std::string AnnexB(const std::string& avcc) {
  const std::size_t spsLength = std::stoul(avcc.substr(12, 4), nullptr, 16);
  const std::string sps = avcc.substr(16, 2 * spsLength);
  const std::string pps = avcc.substr(16 + 2 * spsLength + 6);
  return "00000001" + sps + "00000001" + pps;
}

TEST(ParameterSetsTest, ReadsTheH264ReferenceFramesOfEitherForm) {
  const struct {
    const char* name;
    std::string extradata;
    int refs;
  } cases[] = {
      {"High, avcC", kHigh2160p, 4},
      {"High, Annex B", AnnexB(kHigh2160p), 4},
      {"Baseline ref=2, avcC", kBaselineRef2, 2},
      {"Baseline ref=1, Annex B", AnnexB(kBaselineRef1), 1},
      {"no parameter set in the record", "0164001effe000", -1},
      {"cut short before the field", std::string(kHigh2160p).substr(0, 30), -1},
      {"no start code", "6742c00adb109b01", -1},
      // Found by the fuzz target: a delta of 2^31 once overflowed the sum.
      {"a scaling list delta past its range",
       "016400e133ff00216764001eff00000001ffffff6400e133ff00216764fffffaffffbabababadb403c2543eca9"
       "33a91ea9a9",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = Hex(c.extradata);
    EXPECT_EQ(H264ReferenceFrames(bytes.data(), bytes.size()), c.refs);
  }
  EXPECT_EQ(H264ReferenceFrames(nullptr, 0), -1);
}

// x265's records (VPS, SPS, PPS): its defaults (ref=3, B-frames) and ref=1 without B-frames;
// the second also as MPEG-TS carries it.
const char kHevcDefaults[] =
    "0101600000009000000000001ef000fcfdf8f800000f03a00001001840010c01ffff016000000300900000030000"
    "03001e959809a10001002842010101600000030090000003000003001ea020810596566924caf016808000000300"
    "8000000c84a2000100074401c172b42240";
const char kHevcRef1[] =
    "0101600000009000000000001ef000fcfdf8f800000f03a00001001840010c01ffff016000000300900000030000"
    "03001eba0240a10001002842010101600000030090000003000003001ea020810596ea4932bc05a0200000030020"
    "0000030321a2000100074401c172b42240";
const char kHevcRef1AnnexB[] =
    "0000000140010c01ffff01600000030090000003000003001eba02400000000142010101600000030090000003"
    "000003001ea020810596ea4932bc05a02000000300200000030321000000014401c172b42240";

TEST(ParameterSetsTest, ReadsTheHevcPictureBufferOfEitherForm) {
  const struct {
    const char* name;
    std::string extradata;
    int buffer;
  } cases[] = {
      {"defaults, hvcC", kHevcDefaults, 5},
      {"ref=1, hvcC", kHevcRef1, 3},
      {"ref=1, Annex B", kHevcRef1AnnexB, 3},
      {"the record cut inside the SPS", std::string(kHevcRef1).substr(0, 120), -1},
      {"an H.264 record", kHigh2160p, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = Hex(c.extradata);
    EXPECT_EQ(HevcPictureBuffer(bytes.data(), bytes.size()), c.buffer);
  }
}

}  // namespace
}  // namespace snapshot
