// The file that `snaptrace --save` writes and `snaptrace decode` reads:
//
//   offset 0: the 8 bytes "QVTRACE1"
//   then every record exactly as it arrived, back to back; each one's length is its own Size
//   field (its first two bytes, little-endian), so the file needs no framing of its own.
//
// Thread safety: pure functions of what the reader gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "trace/trace_record.h"

namespace snaptrace {

constexpr char kFileMagic[8] = {'Q', 'V', 'T', 'R', 'A', 'C', 'E', '1'};

enum class FileEnd {
  kComplete,   // every byte belonged to a whole record
  kBadMagic,   // not a snaptrace file
  kTruncated,  // the last record is cut short
  kCorrupt,    // a record that does not decode
  kOversized,  // a record header claiming more than the largest record a provider sends
  kReadError,  // the reader failed
};

struct FileResult {
  FileEnd end;
  std::size_t offset;  // where reading stopped: the start of the record that was not whole
  std::size_t records;
};

// Reads up to size bytes into buffer: the count read, 0 at the end of the input, below 0 on
// an error.
using ReadBytes = std::function<long(std::uint8_t* buffer, std::size_t size)>;

// Reads record by record, never more than one record's bytes at a time; calls onRecord for
// every whole record in order and stops at the first that is not.
FileResult ReadTraceFile(const ReadBytes& read,
                         const std::function<void(const trace::DecodedRecord&)>& onRecord);

}  // namespace snaptrace
