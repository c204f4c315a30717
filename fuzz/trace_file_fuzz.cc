// libFuzzer target: reading a saved trace file (`snaptrace decode`). The input follows the
// file's magic. Whatever the bytes, the reader calls back once per whole record, in order and
// inside the file, and stops where it says; every record's line can be made.
// Build and run: fuzz/run.sh [SECONDS]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record_text.h"
#include "trace_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file(sizeof snaptrace::kFileMagic + size);
  std::memcpy(file.data(), snaptrace::kFileMagic, sizeof snaptrace::kFileMagic);
  if (size) std::memcpy(file.data() + sizeof snaptrace::kFileMagic, data, size);
  std::size_t calls = 0;
  const std::uint8_t* previous = file.data();
  const snaptrace::FileResult result =
      snaptrace::ReadTraceFile(file.data(), file.size(), [&](const trace::DecodedRecord& r) {
        Check(r.text > previous && r.text + 2 * r.textUnits <= file.data() + file.size());
        previous = r.text;
        snaptrace::RecordLine(r);
        ++calls;
      });
  Check(result.records == calls);
  Check(result.offset <= file.size());
  Check((result.end == snaptrace::FileEnd::kComplete) == (result.offset == file.size()));
  return 0;
}
