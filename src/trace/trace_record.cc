#include "trace/trace_record.h"

#include <cstring>

namespace trace {

void StoreText(std::uint8_t* at, const char16_t* text, std::size_t units) {
  // Every target is little-endian: char16_t units are already the record's bytes.
  static_assert(sizeof(char16_t) == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "UTF-16LE units");
  std::memcpy(at, text, 2 * units);
}

void StoreGuid(std::uint8_t* at, const os::Guid& guid) {
  StoreU32(at, guid.data1);
  StoreU16(at + 4, guid.data2);
  StoreU16(at + 6, guid.data3);
  for (int i = 0; i < 8; ++i) at[8 + i] = guid.data4[i];
}

void WriteFixedPart(std::uint8_t* record, std::uint16_t size, std::uint8_t type, std::uint8_t level,
                    const os::Guid& eventClass, const os::Guid& control,
                    const os::SystemTime& localTime) {
  StoreU16(record + kOffsetSize, size);
  record[kOffsetType] = type;
  record[kOffsetLevel] = level;
  StoreGuid(record + kOffsetEventClassGuid, eventClass);
  StoreU32(record + kOffsetFlags, kTracedGuidFlag);
  StoreGuid(record + kOffsetControlGuid, control);
  const std::uint16_t fields[8] = {localTime.year,   localTime.month,       localTime.dayOfWeek,
                                   localTime.day,    localTime.hour,        localTime.minute,
                                   localTime.second, localTime.milliseconds};
  for (int i = 0; i < 8; ++i) StoreU16(record + kOffsetLocalTime + 2 * i, fields[i]);
}

bool DecodeRecord(const std::uint8_t* bytes, std::size_t length, DecodedRecord* out) {
  if (length < kFixedPartSize + 2) return false;
  const std::size_t size = LoadU16(bytes + kOffsetSize);
  if (size != length) return false;
  out->type = bytes[kOffsetType];
  out->level = bytes[kOffsetLevel];
  const std::uint8_t* t = bytes + kOffsetLocalTime;
  out->localTime = {LoadU16(t),     LoadU16(t + 2),  LoadU16(t + 4),  LoadU16(t + 6),
                    LoadU16(t + 8), LoadU16(t + 10), LoadU16(t + 12), LoadU16(t + 14)};
  std::size_t textBytes;
  if (out->type == kTypeShortLine) {
    out->text = bytes + kOffsetText;
    textBytes = size - kOffsetText;
  } else if (out->type == kTypeLongLine) {
    textBytes = LoadU16(bytes + kOffsetText);
    if (textBytes < 2 || kOffsetText + 2 + textBytes != size) return false;
    out->text = bytes + kOffsetText + 2;
  } else {
    return false;
  }
  if (textBytes < 2 || textBytes % 2) return false;
  out->textUnits = textBytes / 2 - 1;
  return LoadU16(out->text + 2 * out->textUnits) == 0;
}

}  // namespace trace
