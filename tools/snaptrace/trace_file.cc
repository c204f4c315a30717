#include "trace_file.h"

#include <cstring>

namespace snaptrace {

FileResult ReadTraceFile(const std::uint8_t* bytes, std::size_t length,
                         const std::function<void(const trace::DecodedRecord&)>& onRecord) {
  if (length < sizeof kFileMagic || std::memcmp(bytes, kFileMagic, sizeof kFileMagic) != 0)
    return {FileEnd::kBadMagic, 0, 0};
  std::size_t at = sizeof kFileMagic;
  std::size_t records = 0;
  while (at < length) {
    if (length - at < 2) return {FileEnd::kTruncated, at, records};
    const std::size_t size = trace::LoadU16(bytes + at);
    if (size < trace::kFixedPartSize + 2) return {FileEnd::kCorrupt, at, records};
    if (length - at < size) return {FileEnd::kTruncated, at, records};
    trace::DecodedRecord record{};
    if (!trace::DecodeRecord(bytes + at, size, &record)) return {FileEnd::kCorrupt, at, records};
    onRecord(record);
    ++records;
    at += size;
  }
  return {FileEnd::kComplete, at, records};
}

}  // namespace snaptrace
