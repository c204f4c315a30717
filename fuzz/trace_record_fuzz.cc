// libFuzzer target: decoding one trace record as snaptrace receives it, and the line it shows.
// Whatever the bytes, a record that decodes is of type 20 or 21, its text lies inside the
// bytes, and the line is made without reading past them.
// Build and run: fuzz/run.sh [SECONDS]
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "record_text.h"
#include "trace/trace_record.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input, so that a read past it is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  trace::DecodedRecord record{};
  if (!trace::DecodeRecord(bytes.data(), bytes.size(), &record)) return 0;
  Check(record.type == trace::kTypeShortLine || record.type == trace::kTypeLongLine);
  Check(record.text >= bytes.data() &&
        record.text + 2 * record.textUnits <= bytes.data() + bytes.size());
  snaptrace::RecordLine(record);
  return 0;
}
