// libFuzzer target: the snapshot process's check of a parameter block and its UTF-16
// validation. Input: for each of the URL, path and gcid fields a length byte pair and that many
// UTF-16LE units (a length past the field fills it with no NUL), then the count and the time
// points; what the input leaves out is zero, as in a fresh block. A block CheckBlock accepts
// gives a request whose strings are the fields' text exactly (back to UTF-16 they are the same
// units), whose gcid names a file in the path, and whose points are the block's.
// Build and run: fuzz/run.sh [SECONDS]
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/utf8_decode.h"
#include "process/request.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Fill(FuzzedDataProvider* in, char16_t* field, std::size_t units) {
  const std::size_t n = in->ConsumeIntegralInRange<std::size_t>(0, units + 1);
  const std::vector<std::uint8_t> bytes = in->ConsumeBytes<std::uint8_t>(2 * std::min(n, units));
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
}

// The field's units before its NUL.
std::u16string FieldText(const char16_t* field, std::size_t units) {
  std::size_t n = 0;
  while (n < units && field[n]) ++n;
  return std::u16string(field, n);
}

std::u16string Utf16(const std::string& utf8) {
  std::u16string out(os::DecodeUtf8ToUtf16(utf8.data(), utf8.size(), nullptr, 0), u'\0');
  os::DecodeUtf8ToUtf16(utf8.data(), utf8.size(), out.data(), out.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ipc::SnapShotParam* block = new ipc::SnapShotParam;
  std::memset(block, 0, sizeof *block);
  FuzzedDataProvider in(data, size);
  Fill(&in, block->url, ipc::kUrlUnits);
  Fill(&in, block->path, ipc::kPathUnits);
  Fill(&in, block->gcid, ipc::kGcidUnits);
  block->count = in.ConsumeIntegralInRange<std::int32_t>(-2, ipc::kMaxTimePoints + 2);
  const std::vector<std::uint8_t> points = in.ConsumeBytes<std::uint8_t>(sizeof block->timePoints);
  if (!points.empty()) std::memcpy(block->timePoints, points.data(), points.size());

  snapshot::Request request;
  if (!snapshot::CheckBlock(*block, &request)) return 0;
  Check(block->count >= 0 && block->count <= ipc::kMaxTimePoints);
  Check(request.timePoints.size() == static_cast<std::size_t>(block->count));
  for (std::size_t i = 0; i < request.timePoints.size(); ++i)
    Check(std::memcmp(&request.timePoints[i], &block->timePoints[i], sizeof(double)) == 0);
  Check(!request.url.empty() && !request.gcid.empty());
  Check(Utf16(request.url) == FieldText(block->url, ipc::kUrlUnits));
  Check(Utf16(request.path) == FieldText(block->path, ipc::kPathUnits));
  Check(Utf16(request.gcid) == FieldText(block->gcid, ipc::kGcidUnits));
  Check(request.gcid != "." && request.gcid != "..");
  for (unsigned char c : request.gcid)
    Check(c >= 0x20 && c != 0x7F && c != '/' && c != '\\' && c != ':');
  const std::string still = snapshot::StillName(request.gcid, 31);
  Check(still.find('/') == std::string::npos && still.find('\\') == std::string::npos);
  return 0;
}
