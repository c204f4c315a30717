// Byte layout of the two event records, shared by the provider and the trace controller.
// All values little-endian, text UTF-16LE. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/types.h"

namespace trace {

constexpr std::uint8_t kTypeShortLine = 20;
constexpr std::uint8_t kTypeLongLine = 21;
constexpr std::size_t kHeaderSize = 48;        // EVENT_TRACE_HEADER
constexpr std::size_t kFixedPartSize = 80;     // header, control GUID, local time
constexpr std::size_t kShortLineUnits = 1024;  // text capacity of a type 20 record
constexpr std::size_t kShortRecordSize = kFixedPartSize + 2 * kShortLineUnits;  // 2128
constexpr std::uint32_t kTracedGuidFlag = 0x20000;  // WNODE_FLAG_TRACED_GUID

constexpr std::size_t kOffsetSize = 0;
constexpr std::size_t kOffsetType = 4;
constexpr std::size_t kOffsetLevel = 5;
constexpr std::size_t kOffsetEventClassGuid = 24;
constexpr std::size_t kOffsetFlags = 44;
constexpr std::size_t kOffsetControlGuid = 48;
constexpr std::size_t kOffsetLocalTime = 64;
constexpr std::size_t kOffsetText = 80;  // type 20 text; type 21 byte count

constexpr os::Guid kControlGuid = {
    0xBE1AE78A, 0x5893, 0x48B2, {0xBC, 0x80, 0x65, 0x38, 0xBB, 0xB4, 0x99, 0xDB}};
constexpr os::Guid kEventClassGuid = {
    0x6E5E5CBC, 0x8ACF, 0x4FA6, {0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B}};

// Fills the fixed 80 bytes of a record (which must already be zero): size, type, level,
// both GUIDs, the flags and the local time.
void WriteFixedPart(std::uint8_t* record, std::uint16_t size, std::uint8_t type, std::uint8_t level,
                    const os::Guid& eventClass, const os::Guid& control,
                    const os::SystemTime& localTime);

// Text and length of a received record, or false if the bytes are not a whole record of
// type 20 or 21.
struct DecodedRecord {
  std::uint8_t type;
  std::uint8_t level;
  os::SystemTime localTime;
  const std::uint8_t* text;  // UTF-16LE units, not necessarily aligned
  std::size_t textUnits;     // without the NUL
};
bool DecodeRecord(const std::uint8_t* bytes, std::size_t length, DecodedRecord* out);

// Little-endian stores and loads, byte by byte so they hold on any host; inline, since the
// writers run them on every event.
inline void StoreU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
inline void StoreU32(std::uint8_t* at, std::uint32_t value) {
  StoreU16(at, static_cast<std::uint16_t>(value));
  StoreU16(at + 2, static_cast<std::uint16_t>(value >> 16));
}
inline std::uint16_t LoadU16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
inline std::uint32_t LoadU32(const std::uint8_t* at) {
  return LoadU16(at) | (static_cast<std::uint32_t>(LoadU16(at + 2)) << 16);
}
void StoreGuid(std::uint8_t* at, const os::Guid& guid);
// Stores units of text as UTF-16LE.
void StoreText(std::uint8_t* at, const char16_t* text, std::size_t units);

}  // namespace trace
