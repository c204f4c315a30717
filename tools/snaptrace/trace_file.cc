/*
 * Walks a trace through a caller-supplied reader, reusing one buffer for every record. ReadFully
 * absorbs short reads, so ReadTraceFile can tell an end of input between records from one inside a
 * record.
 */
#include "trace_file.h"

#include <cstring>
#include <vector>

#include "trace/EtwLogger.h"

namespace snaptrace {
namespace {

// Fills buffer with size bytes unless the input ends first: the count read, or -1 on an error.
long ReadFully(const ReadBytes& read, std::uint8_t* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const long n = read(buffer + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

}  // namespace

FileResult ReadTraceFile(const ReadBytes& read,
                         const std::function<void(const trace::DecodedRecord&)>& onRecord) {
  std::uint8_t magic[sizeof kFileMagic];
  const long magicBytes = ReadFully(read, magic, sizeof magic);
  if (magicBytes < 0) return {FileEnd::kReadError, 0, 0};
  if (magicBytes != sizeof magic || std::memcmp(magic, kFileMagic, sizeof magic) != 0)
    return {FileEnd::kBadMagic, 0, 0};
  std::vector<std::uint8_t> record(trace::kLargestRecordSize);
  std::size_t at = sizeof kFileMagic;
  std::size_t records = 0;
  for (;;) {
    const long head = ReadFully(read, record.data(), 2);
    if (head < 0) return {FileEnd::kReadError, at, records};
    // Nothing read at a record boundary is the normal end; a single byte is a cut length field.
    if (head == 0) return {FileEnd::kComplete, at, records};
    if (head < 2) return {FileEnd::kTruncated, at, records};
    const std::size_t size = trace::LoadU16(record.data());
    // Also keeps size - 2 below from wrapping: a size of 0 would ask for a huge read.
    if (size < trace::kFixedPartSize + 2) return {FileEnd::kCorrupt, at, records};
    // Must precede the body read, which would otherwise run past the buffer.
    if (size > record.size()) return {FileEnd::kOversized, at, records};
    const long body = ReadFully(read, record.data() + 2, size - 2);
    if (body < 0) return {FileEnd::kReadError, at, records};
    if (static_cast<std::size_t>(body) < size - 2) return {FileEnd::kTruncated, at, records};
    trace::DecodedRecord decoded{};
    if (!trace::DecodeRecord(record.data(), size, &decoded))
      return {FileEnd::kCorrupt, at, records};
    onRecord(decoded);
    ++records;
    // Advances only after a successful decode, so a failure following one 100-byte record reports
    // offset 108 and 1 record.
    at += size;
  }
}

}  // namespace snaptrace
