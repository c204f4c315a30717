// Byte layout of the shared ring and of one parameter block, read by the snapshot process.
// Little-endian, UTF-16LE strings NUL-terminated in fixed fields, unused bytes zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc {

constexpr char16_t kSharedMemoryName[] = u"SnapShotShareMemC9DD152E37AA4CE3A43113093051C028";
constexpr char16_t kEventName[] = u"SnapShotEvent6B2D6221B3DE423E9526AB09632E95B2}";

constexpr std::uint32_t kRingSize = 524288;  // 0x80000
constexpr std::int32_t kHeaderSize = 12;
constexpr std::size_t kOffsetReadOffset = 0;
constexpr std::size_t kOffsetWriteOffset = 4;
constexpr std::size_t kOffsetDuration = 8;

constexpr std::size_t kUrlUnits = 8192;
constexpr std::size_t kPathUnits = 260;
constexpr std::size_t kGcidUnits = 64;
constexpr std::int32_t kMaxTimePoints = 32;

#pragma pack(push, 4)
struct SnapShotParam {
  char16_t url[kUrlUnits];
  char16_t path[kPathUnits];
  char16_t gcid[kGcidUnits];
  double timePoints[kMaxTimePoints];
  std::int32_t count;
};
#pragma pack(pop)

constexpr std::int32_t kBlockSize = 17292;  // 0x438C
static_assert(sizeof(SnapShotParam) == kBlockSize, "block size");
static_assert(offsetof(SnapShotParam, url) == 0, "url offset");
static_assert(offsetof(SnapShotParam, path) == 16384, "path offset");
static_assert(offsetof(SnapShotParam, gcid) == 16904, "gcid offset");
static_assert(offsetof(SnapShotParam, timePoints) == 17032, "time points offset");
static_assert(offsetof(SnapShotParam, count) == 17288, "count offset");
static_assert(sizeof(double) == 8 && sizeof(char16_t) == 2, "field widths");

// The header as three little-endian 32-bit integers (every target here is little-endian).
struct RingHeader {
  std::int32_t readOffset;
  std::int32_t writeOffset;
  std::int32_t duration;
};
static_assert(sizeof(RingHeader) == kHeaderSize, "ring header");

}  // namespace ipc
