// libFuzzer target: reading a saved trace file (`snaptrace decode`). The input follows the
// file's magic and is handed over in pieces of up to 7 bytes. Whatever the bytes, the reader
// calls back once per whole record, never reads past the input, and stops where it says;
// every record's line can be made.
// Build and run: fuzz/run.sh [SECONDS]
#include <algorithm>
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
  std::size_t calls = 0, served = 0;
  const snaptrace::ReadBytes read = [&](std::uint8_t* buffer, std::size_t want) -> long {
    const std::size_t n = std::min({want, file.size() - served, std::size_t{7}});
    std::memcpy(buffer, file.data() + served, n);
    served += n;
    return static_cast<long>(n);
  };
  const snaptrace::FileResult result =
      snaptrace::ReadTraceFile(read, [&](const trace::DecodedRecord& r) {
        snaptrace::RecordLine(r);
        ++calls;
      });
  Check(result.records == calls);
  Check(result.offset <= file.size());
  Check((result.end == snaptrace::FileEnd::kComplete) == (result.offset == file.size()));
  return 0;
}
